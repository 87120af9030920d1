// Runs the rest of a scope as an ordinary user when the tests run as root,
// for whom no folder is unwritable.
#pragma once

#include <unistd.h>

#include <QtGlobal>

namespace parlanto::test {

class OrdinaryUser {
public:
    OrdinaryUser() {
        if (::geteuid() == 0 && ::seteuid(65534) == 0)
            m_switched = true;
    }
    ~OrdinaryUser() {
        if (m_switched && ::seteuid(0) != 0)
            qFatal("cannot become root again");
    }
    OrdinaryUser(const OrdinaryUser &) = delete;
    OrdinaryUser &operator=(const OrdinaryUser &) = delete;

private:
    bool m_switched = false;
};

}  // namespace parlanto::test
