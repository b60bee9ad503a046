// Closed standard descriptors are filled with /dev/null.
#include "base/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <initializer_list>

namespace lumara {

void openMissingStandardDescriptors() {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // A new descriptor takes the lowest free number: this one, since every one below it is
        // open by now. Without /dev/null it stays closed; nothing else would do better.
        ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    }
}

}  // namespace lumara
