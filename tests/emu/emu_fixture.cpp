#include "tests/emu/emu_fixture.h"
#include "tests/support/wait.h"

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <net/if.h>
#include <sstream>
#include <vector>

std::string OurInterfaces()
{
    std::vector<std::string> names;
    if (struct if_nameindex* list = if_nameindex())
    {
        for (struct if_nameindex* entry = list; entry->if_index != 0; ++entry)
            names.push_back(entry->if_name);
        if_freenameindex(list);
    }
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& name : names)
        text += name + "\n";
    return text;
}

bool Eventually(const std::function<bool()>& condition, int timeoutMs)
{
    return PollUntil(condition, std::chrono::milliseconds(timeoutMs),
                     std::chrono::milliseconds(20));
}

bool LongForm()
{
    const char* value = std::getenv("OSTREL_EMU_LONG");
    return value != nullptr && std::string(value) == "1";
}
