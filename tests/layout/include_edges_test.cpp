// Every quoted include of the library's folders must follow an edge of the
// table in allowed_edges.txt, so that no folder reaches up to a higher floor.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct EdgeTable {
    std::set<std::string> folders;
    std::set<std::pair<std::string, std::string>> edges;
};

// Lines "from to" or "folder"; '#' starts a comment.
EdgeTable readTable(const fs::path& path, std::vector<std::string>* faults) {
    EdgeTable table;
    std::ifstream in(path);
    if (!in) faults->push_back(path.string() + ": cannot be read");
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        if (w.empty()) continue;
        if (w.size() > 2) {
            faults->push_back(path.string() + ":" + std::to_string(number) +
                              ": expected \"from to\" or one folder");
            continue;
        }
        table.folders.insert(w.begin(), w.end());
        if (w.size() == 2) table.edges.insert({w[0], w[1]});
    }
    return table;
}

// The folder a quoted include names: the part before its first '/'; a bare
// name is the public header when include/ holds it, else a file beside the
// including one.
std::string targetFolder(const fs::path& root, const std::string& from, const std::string& name) {
    const size_t slash = name.find('/');
    if (slash != std::string::npos) return name.substr(0, slash);
    if (fs::exists(root / "include" / name)) return "include";
    return from;
}

// The quoted path of a `#include "..."` line, or "" for any other line
// (system includes, code, comments).
std::string quotedInclude(const std::string& line) {
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] != '#') return "";
    i = line.find_first_not_of(" \t", i + 1);
    if (i == std::string::npos || line.compare(i, 7, "include") != 0) return "";
    i = line.find_first_not_of(" \t", i + 7);
    if (i == std::string::npos || line[i] != '"') return "";
    const size_t end = line.find('"', i + 1);
    if (end == std::string::npos || end == i + 1) return "";
    return line.substr(i + 1, end - i - 1);
}

// One line per fault, "folder/file:line: ..." for an include off the table.
std::vector<std::string> includeEdgeFaults(const fs::path& root, const fs::path& tablePath,
                                           const std::vector<std::string>& folders) {
    std::vector<std::string> faults;
    const EdgeTable table = readTable(tablePath, &faults);
    for (const std::string& folder : folders) {
        if (!table.folders.count(folder))
            faults.push_back("folder " + folder + "/ is missing from " + tablePath.string());
        if (!fs::is_directory(root / folder)) {
            faults.push_back("folder " + folder + "/ does not exist under " + root.string());
            continue;
        }
        std::vector<fs::path> files;
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            const std::string ext = entry.path().extension().string();
            if (entry.is_regular_file() && (ext == ".h" || ext == ".cpp")) files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) {
            std::ifstream in(file);
            std::string line;
            for (int number = 1; std::getline(in, line); ++number) {
                const std::string included = quotedInclude(line);
                if (included.empty()) continue;
                const std::string to = targetFolder(root, folder, included);
                if (to == folder || table.edges.count({folder, to})) continue;
                faults.push_back(fs::relative(file, root).string() + ":" + std::to_string(number) +
                                 ": includes \"" + included + "\": " + folder + " -> " + to +
                                 " is not an allowed edge");
            }
        }
    }
    return faults;
}

std::vector<std::string> splitFolders(const std::string& list) {
    std::vector<std::string> out;
    std::istringstream in(list);
    for (std::string f; std::getline(in, f, ',');)
        if (!f.empty()) out.push_back(f);
    return out;
}

const fs::path kLayoutDir = fs::path(BEXO_SOURCE_DIR) / "tests" / "layout";
const fs::path kFixture = kLayoutDir / "upward_fixture";

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
}

TEST(IncludeEdges, LibraryFollowsTheTable) {
    // The folders the build compiles, and the public header.
    std::vector<std::string> folders = splitFolders(BEXO_LIB_DIRS);
    folders.push_back("include");
    ASSERT_GE(folders.size(), 2u);
    const std::vector<std::string> faults =
        includeEdgeFaults(BEXO_SOURCE_DIR, kLayoutDir / "allowed_edges.txt", folders);
    EXPECT_TRUE(faults.empty()) << joined(faults);
}

TEST(IncludeEdges, UpwardAndUnlistedIncludesAreNamed) {
    const std::vector<std::string> faults =
        includeEdgeFaults(kFixture, kFixture / "allowed_edges.txt", {"low", "high"});
    // low.h line 6 reaches up; high.h line 5 reaches a folder off the table.
    // The downward, same-folder and system includes pass.
    const std::vector<std::string> expected = {
        "low/low.h:6: includes \"high/high.h\": low -> high is not an allowed edge",
        "high/high.h:5: includes \"side/side.h\": high -> side is not an allowed edge",
    };
    EXPECT_EQ(faults, expected) << joined(faults);
}

TEST(IncludeEdges, FolderMissingFromTheTableFails) {
    const fs::path table = kFixture / "allowed_edges.txt";
    const std::vector<std::string> faults = includeEdgeFaults(kFixture, table, {"stray", "nowhere"});
    const std::vector<std::string> expected = {
        "folder stray/ is missing from " + table.string(),
        "folder nowhere/ is missing from " + table.string(),
        "folder nowhere/ does not exist under " + kFixture.string(),
    };
    EXPECT_EQ(faults, expected) << joined(faults);
}

}  // namespace
