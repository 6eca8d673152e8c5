// Helpers shared by the tests of the key-value files, file operations and locks.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/errslot.h"
#include "core/szlist.h"

// Inside a testbed body (a child process): fails the body with the code after noting the check,
// its line and the error slot on standard error, which the test prints from the run result.
#define KVTEST_CHECK(cond, code)                                                                \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            std::fprintf(stderr, "line %d: %s (err 0x%04X)\n", __LINE__, #cond, VLIBCErrGet()); \
            return (code);                                                                      \
        }                                                                                       \
    } while (0)

namespace kvtest {

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Names in a directory, sorted, without "." and "..".
inline std::vector<std::string> ListDir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline std::vector<std::string> Items(const VLIBSZLIST* list) {
    std::vector<std::string> items;
    for (int i = 0; list && i < list->nItem; ++i) items.emplace_back(VLIBCSzListGet(list, i));
    return items;
}

// Every pair of a hash, ordered by key.
inline std::map<std::string, std::string> Pairs(const VLIBSZHASH* hash) {
    std::map<std::string, std::string> pairs;
    for (int i = 0; hash && i < hash->nBucket; ++i) {
        if (hash->rgPair[i].szKey) pairs[hash->rgPair[i].szKey] = hash->rgPair[i].szValue;
    }
    return pairs;
}

inline vexo::SzHash MakeHash(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    vexo::SzHash hash(VLIBCSzHashAlloc(512));
    for (const auto& [key, value] : pairs) VLIBCSzHashSetValue(hash.addr(), key, value);
    return hash;
}

inline vexo::SzList MakeList(std::initializer_list<const char*> items) {
    vexo::SzList list(VLIBCSzListAlloc(512));
    for (const char* item : items) VLIBCSzListPush(list.addr(), item);
    return list;
}

// Runs a function in a forked child and returns its exit status (-1 when it did not exit).
inline int RunInChild(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace kvtest
