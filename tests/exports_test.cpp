// The shared library's dynamic symbol table against the export map, and how
// its calls bind.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string exportMapText() {
    std::ifstream in(ZARN_EXPORT_MAP_PATH);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The name of the map's one version node.
std::string versionNode() {
    std::string text = exportMapText();
    std::smatch m;
    std::regex node(R"(^([A-Za-z_][A-Za-z0-9_]*)\s*\{)", std::regex::multiline);
    if (!std::regex_search(text, m, node)) return "";
    return m[1];
}

std::set<std::string> exportMap() {
    std::string text = exportMapText();
    auto global = text.find("global:");
    auto local = text.find("local:");
    EXPECT_NE(global, std::string::npos);
    EXPECT_NE(local, std::string::npos);
    std::set<std::string> names;
    std::string section = text.substr(global + 7, local - global - 7);
    std::regex name(R"(([A-Za-z_][A-Za-z0-9_]*)\s*;)");
    for (std::sregex_iterator it(section.begin(), section.end(), name), end; it != end; ++it) {
        names.insert((*it)[1]);
    }
    return names;
}

std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    EXPECT_NE(p, nullptr) << command;
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << command;
    return out;
}

struct DynamicSymbol {
    char type = '?';
    std::string version;  // after "@@", empty when the name has none
};

// name -> nm type letter and version, for every symbol the library defines
// dynamically, less the version node's own absolute symbol.
std::map<std::string, DynamicSymbol> definedDynamicSymbols() {
    std::map<std::string, DynamicSymbol> symbols;
    const std::string node = versionNode();
    std::istringstream lines(run(std::string("nm -D --defined-only --format=posix '") +
                                 ZARN_LIBRARY_PATH + "'"));
    std::string name;
    char type;
    std::string rest;
    while (lines >> name >> type && std::getline(lines, rest)) {
        DynamicSymbol symbol{type, ""};
        if (auto at = name.find('@'); at != std::string::npos) {
            symbol.version = name.substr(name.find_first_not_of('@', at));
            name.resize(at);
        }
        if (type == 'A' && name == node) continue;
        symbols[name] = symbol;
    }
    return symbols;
}

// A relocation's symbol name without its version.
std::string unversioned(const std::string& name) { return name.substr(0, name.find('@')); }

TEST(Exports_SymbolTable, MatchesTheExportMapBothWays) {
    std::set<std::string> listed = exportMap();
    ASSERT_GT(listed.size(), 100u);
    auto defined = definedDynamicSymbols();
    for (const auto& name : listed) {
        EXPECT_TRUE(defined.count(name)) << name << " is listed but not defined";
    }
    for (const auto& [name, symbol] : defined) {
        EXPECT_TRUE(listed.count(name)) << name << " (" << symbol.type << ") is exported but not listed";
    }
}

TEST(Exports_Versions, EveryNameCarriesTheMapsVersionNode) {
    std::string node = versionNode();
    ASSERT_FALSE(node.empty()) << "the export map names no version node";
    for (const auto& [name, symbol] : definedDynamicSymbols()) {
        EXPECT_EQ(symbol.version, node) << name;
    }
}

TEST(Exports_Soname, IsTheMajorVersionedName) {
    std::string dynamic = run(std::string("readelf -dW '") + ZARN_LIBRARY_PATH + "'");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(dynamic, m, std::regex(R"(\(SONAME\).*\[(.*)\])"))) << dynamic;
    EXPECT_EQ(m[1], "libzarnfpsensortest.so.1");
}

TEST(Exports_SymbolTable, CatalogueIsReadOnlyDataAndGlobalsAreData) {
    auto defined = definedDynamicSymbols();
    // Constant tables stay out of writable data; the two globals are writable.
    for (const char* name : {"testScriptList", "pPex7D4_getFlexId", "pex7D4_getFlexId", "Test_Shut_Down"}) {
        EXPECT_NE(std::string("RrDd").find(defined[name].type), std::string::npos) << name;
    }
    EXPECT_TRUE(defined["pfnReq"].type == 'B' || defined["pfnReq"].type == 'D');
    EXPECT_TRUE(defined["gCurrentTime"].type == 'B' || defined["gCurrentTime"].type == 'D');
    EXPECT_EQ(defined["zarnFpSensorTest"].type, 'T');
}

TEST(Exports_Binding, OwnFunctionsBindInsideDataStaysInterposable) {
    std::set<std::string> listed = exportMap();
    std::string relocations = run(std::string("readelf -rW '") + ZARN_LIBRARY_PATH + "'");
    std::istringstream lines(relocations);
    std::string line;
    bool pfnReqThroughGot = false;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string offset, info, type, value, name;
        if (!(fields >> offset >> info >> type >> value >> name)) continue;
        // A call of the library's own function through the PLT could be
        // captured by a host defining the same name.
        if (type.find("JUMP_SLOT") != std::string::npos) {
            EXPECT_FALSE(listed.count(unversioned(name))) << name << " is called through the PLT";
        }
        if (unversioned(name) == "pfnReq") pfnReqThroughGot = true;
    }
    EXPECT_TRUE(pfnReqThroughGot) << "pfnReq is bound symbolically";
}

// The file that defines name in this process, as the C library tells it.
std::string definingFile(const char* name) {
    void* address = dlsym(RTLD_DEFAULT, name);
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "";
    std::string file = info.dli_fname;
    return file.substr(file.rfind('/') + 1);
}

// The C library alone (with libdl, where the C library keeps dlopen apart),
// and a sanitizer's runtimes in a sanitizer build. The dynamic loader comes
// only where the target reaches thread-local data through a function of the
// loader's: __tls_get_addr (___tls_get_addr on 32-bit x86), or
// __tls_get_offset on s390x; the loader allowed is the file that defines the
// function the library imports.
TEST(Exports_Dependencies, TheCLibraryAndTheLoaderItsThreadLocalDataNeeds) {
    std::set<std::string> loaders;
    std::istringstream imports(run(std::string("nm -D --undefined-only --format=posix '") + ZARN_LIBRARY_PATH + "'"));
    for (std::string line; std::getline(imports, line);) {
        const std::string name = unversioned(line.substr(0, line.find(' ')));
        if (name != "__tls_get_addr" && name != "___tls_get_addr" && name != "__tls_get_offset") continue;
        const std::string file = definingFile(name.c_str());
        EXPECT_FALSE(file.empty()) << "the C library cannot say which file defines " << name;
        if (!file.empty()) loaders.insert(file);
    }

    std::istringstream lines(run(std::string("readelf -dW '") + ZARN_LIBRARY_PATH + "'"));
    std::regex needed(R"(\(NEEDED\).*\[(.*)\])");
    std::regex cLibrary(R"((libc|libdl|libasan|libubsan)\.so(\.[0-9]+)*)");
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, needed)) continue;
        ++count;
        EXPECT_TRUE(std::regex_match(m[1].str(), cLibrary) || loaders.count(m[1].str()))
            << "the library needs " << m[1];
    }
    EXPECT_GE(count, 1);
}

// Devices with 16 KiB pages (Android 15 and later, arm64) refuse a library
// whose LOAD segments are aligned to less; Linux on arm64 may have 64 KiB
// pages. Elsewhere the page is 4 KiB.
#if defined(__aarch64__) && defined(__ANDROID__)
constexpr unsigned long kLeastLoadAlignment = 16384;
#elif defined(__aarch64__)
constexpr unsigned long kLeastLoadAlignment = 65536;
#else
constexpr unsigned long kLeastLoadAlignment = 4096;
#endif

TEST(Exports_Segments, EveryLoadSegmentIsAlignedToThePagesOfEveryDevice) {
    std::istringstream lines(run(std::string("readelf -lW '") + ZARN_LIBRARY_PATH + "'"));
    std::string line;
    int loads = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string type, last;
        if (!(fields >> type) || type != "LOAD") continue;
        ++loads;
        for (std::string field; fields >> field;) last = field;
        // The last column is the alignment, in hexadecimal.
        EXPECT_GE(std::stoul(last, nullptr, 16), kLeastLoadAlignment) << line;
    }
    EXPECT_GE(loads, 1);
}

}  // namespace
