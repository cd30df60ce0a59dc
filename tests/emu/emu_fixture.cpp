#include "tests/emu/emu_fixture.h"

#include <algorithm>
#include <cstdlib>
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

CProberSideOfLink::CProberSideOfLink(const LinkSettings& settings) : m_link(settings)
{
    if (m_link.Ok())
        m_inside = std::make_unique<CEnteredNamespace>(m_link.ProberNamespace());
}

std::string CProberSideOfLink::Error() const
{
    return m_inside ? m_inside->Error() : m_link.Error();
}

bool LongForm()
{
    const char* value = std::getenv("OSTREL_EMU_LONG");
    return value != nullptr && std::string(value) == "1";
}
