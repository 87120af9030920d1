// Kept apart: the kernel's termios2 header cannot meet <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

unsigned ttyOutputSpeed(int fd) {
    struct termios2 t {};
    return ioctl(fd, TCGETS2, &t) == 0 ? t.c_ospeed : 0;
}
