// Lets a test process and its children write core files while it lives, so that a
// crash in a program under test would leave one behind for the test to find.
#pragma once

#include <sys/resource.h>

namespace parlanto::test {

class CoreFilesAllowed {
public:
    CoreFilesAllowed() {
        getrlimit(RLIMIT_CORE, &m_saved);
        rlimit raised = m_saved;
        raised.rlim_cur = raised.rlim_max;
        setrlimit(RLIMIT_CORE, &raised);
    }
    ~CoreFilesAllowed() { setrlimit(RLIMIT_CORE, &m_saved); }
    CoreFilesAllowed(const CoreFilesAllowed &) = delete;
    CoreFilesAllowed &operator=(const CoreFilesAllowed &) = delete;

private:
    rlimit m_saved = {};
};

}  // namespace parlanto::test
