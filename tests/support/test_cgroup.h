// A cgroup made for one test, so that a server can be started under a limit of the test's choice
// (ProcessOptions::cgroup): a child of the test's own group in the version 1 hierarchy of the
// controller where there is one, else a child of the version 2 root with the controller handed to
// the root's children (the root being the one group that may hold processes and do that). It is
// removed when the test ends, once its processes are gone. Making one needs root.
#pragma once

#include <string>

namespace greeter::testing {

class TestCgroup {
public:
    // controller: "memory", "cpu".
    explicit TestCgroup(const std::string &controller);
    ~TestCgroup();
    TestCgroup(const TestCgroup &) = delete;
    TestCgroup &operator=(const TestCgroup &) = delete;

    // Writes value into the group's file name (for version 1 or 2 as unified() says); false, with
    // the reason in unavailableReason(), when that fails.
    bool set(const std::string &name, const std::string &value);

    // Empty while the group is in place; else why it is not.
    const std::string &unavailableReason() const { return reason_; }
    const std::string &path() const { return path_; }
    bool unified() const { return unified_; } // a cgroup of version 2

private:
    bool make(const std::string &path);

    std::string path_;
    std::string reason_;
    bool unified_ = false;
};

} // namespace greeter::testing
