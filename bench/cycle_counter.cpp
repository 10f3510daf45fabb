// Counts this thread's CPU cycles in user space, through the kernel's
// performance counters: on a machine whose clock moves, cycles measure the
// pair pass where seconds cannot. NA where the counters are not available
// (no permission, a virtual machine without them, another OS).
#include <Rcpp.h>

#include <cstdint>
#include <cstring>

#if defined(__linux__)
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

static int cycle_counter() {
    static int fd = -2;
    if (fd == -2) {
        perf_event_attr attr;
        std::memset(&attr, 0, sizeof attr);
        attr.type = PERF_TYPE_HARDWARE;
        attr.size = sizeof attr;
        attr.config = PERF_COUNT_HW_CPU_CYCLES;
        attr.exclude_kernel = 1;
        attr.exclude_hv = 1;
        fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    }
    return fd;
}
#endif

// [[Rcpp::export]]
double read_cycles() {
#if defined(__linux__)
    std::uint64_t count = 0;
    const int fd = cycle_counter();
    if (fd >= 0 && read(fd, &count, sizeof count) == sizeof count) {
        return static_cast<double>(count);
    }
#endif
    return NA_REAL;
}
