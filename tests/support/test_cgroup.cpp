/*
 * Makes one cgroup directory and removes it again, working through files under /proc and
 * /sys/fs/cgroup. The constructor looks for the controller in /proc/self/cgroup first and falls
 * back to the version 2 root; both routes end in make(), which fills either path_ or reason_.
 * After that set() writes values into the group's files. The first failure stays in reason_, and
 * set() then returns false without writing.
 */
#include "support/test_cgroup.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace greeter::testing {
namespace {

// The flush comes before the check because a value the kernel refuses shows up only when the
// buffered text is really written.
bool writeFile(const std::string &path, const std::string &text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The last word of a file keeps its newline: "cpu memory\n" split at spaces ends in "memory\n",
// which must match too.
bool listsWord(const std::string &list, const std::string &word, char separator) {
    std::istringstream words(list);
    std::string w;
    while (std::getline(words, w, separator))
        if (w == word || w == word + "\n")
            return true;
    return false;
}

} // namespace

TestCgroup::TestCgroup(const std::string &controller) {
    static int made = 0;
    const std::string name =
        "/greeter-test-" + controller + "-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
    // The test's own group in the controller's version 1 hierarchy: "ID:controllers:path".
    std::istringstream lines(readFile("/proc/self/cgroup"));
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t first = line.find(':'), second = line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        // "4:cpu,cpuacct:/a" gives "cpu,cpuacct" here and "/a" as the path; a version 2 line,
        // "0::/a", gives an empty list and matches no controller.
        const std::string controllers = line.substr(first + 1, second - first - 1);
        if (!listsWord(controllers, controller, ','))
            continue;
        const std::string path = line.substr(second + 1);
        make("/sys/fs/cgroup/" + controllers + (path == "/" ? "" : path) + name);
        return;
    }
    const std::string root = "/sys/fs/cgroup";
    unified_ = true;
    if (!listsWord(readFile(root + "/cgroup.controllers"), controller, ' ')) {
        reason_ = "no cgroup of version 1 or 2 with the " + controller + " controller";
        return;
    }
    if (!listsWord(readFile(root + "/cgroup.subtree_control"), controller, ' ') &&
        !writeFile(root + "/cgroup.subtree_control", "+" + controller)) {
        reason_ =
            "cannot hand the " + controller + " controller to the children of " + root + ": " + std::strerror(errno);
        return;
    }
    make(root + name);
}

TestCgroup::~TestCgroup() {
    // A failed set() leaves path_ in place, so the directory is still removed.
    if (!path_.empty())
        ::rmdir(path_.c_str());
}

bool TestCgroup::make(const std::string &path) {
    if (::mkdir(path.c_str(), 0755) != 0) {
        reason_ = "cannot make the cgroup " + path + " (needs root): " + std::strerror(errno);
        return false;
    }
    path_ = path;
    return true;
}

bool TestCgroup::set(const std::string &name, const std::string &value) {
    if (!reason_.empty())
        return false;
    if (!writeFile(path_ + "/" + name, value)) {
        reason_ = "cannot write " + path_ + "/" + name + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace greeter::testing
