#include "tests/support/json_schema.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

bool MatchesJsonSchema(const std::string& documents, std::string* faults)
{
    char path[] = "/tmp/ostrel-json-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0)
    {
        *faults = "cannot make a temporary file";
        return false;
    }
    ::close(fd);
    std::ofstream(path) << documents << '\n';
    const std::string command =
        std::string(OSTREL_JSON_VALIDATOR) + " " + OSTREL_JSON_SCHEMA + " < " + path + " 2>&1";
    faults->clear();
    FILE* validator = ::popen(command.c_str(), "r");
    int status = -1;
    if (validator)
    {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, validator))
            *faults += buffer;
        status = ::pclose(validator);
    }
    ::unlink(path);
    return status == 0;
}
