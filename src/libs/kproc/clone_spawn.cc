// Built without sanitizers (see CMakeLists.txt): the child runs on this process's memory and
// stack until it execs, so it must not touch a sanitizer's per-thread state, nor any libc
// function that a sanitizer intercepts. It makes raw system calls only.
#include "libs/kproc/clone_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>

namespace halyard::kproc::internal {

#if defined(__x86_64__)

namespace {

// struct clone_args of linux/sched.h, declared here because that header clashes with glibc's.
struct CloneArgs {
  uint64_t flags;
  uint64_t pidfd;
  uint64_t child_tid;
  uint64_t parent_tid;
  uint64_t exit_signal;
  uint64_t stack;
  uint64_t stack_size;
  uint64_t tls;
  uint64_t set_tid;
  uint64_t set_tid_size;
  uint64_t cgroup;
};
constexpr unsigned long kCloneArgsSizeVer0 = 64;  // without set_tid and cgroup
constexpr uint64_t kCloneVm = 0x00000100;
constexpr uint64_t kCloneVfork = 0x00004000;
constexpr uint64_t kCloneIntoCgroup = 0x200000000ULL;
constexpr long kClone3 = 435;
constexpr long kCloseRange = 436;

// The kernel's struct sigaction on x86-64.
struct KernelSigaction {
  unsigned long handler;
  unsigned long flags;
  unsigned long restorer;
  uint64_t mask;
};

long rawSyscall(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  long ret;
  asm volatile("movq %5, %%r10\n\tsyscall"
               : "=a"(ret)
               : "a"(number), "D"(a), "S"(b), "d"(c), "r"(d)
               : "rcx", "r10", "r11", "memory");
  return ret;
}

template <class T>
long ptr(T* p) {
  return reinterpret_cast<long>(p);
}

}  // namespace

// clone3 as vfork does it: child and parent share the stack, so the return address is kept in a
// register across the call (each task has its own) and pushed back by each of them.
extern "C" long halyard_clone3_vfork(CloneArgs* args, unsigned long size)
    __attribute__((returns_twice));
asm(R"(
  .text
  .globl halyard_clone3_vfork
  .type halyard_clone3_vfork, @function
halyard_clone3_vfork:
  popq %rdx
  movl $435, %eax
  syscall
  pushq %rdx
  ret
  .size halyard_clone3_vfork, .-halyard_clone3_vfork
)");
static_assert(kClone3 == 435);

namespace {

// Written by the child before it ends, read by the parent once clone3 returns (the parent is
// suspended until the child has exec'd or ended).
struct Shared {
  const CloneSpawnRequest* request;
  volatile int err;
  const char* volatile step;
};

[[noreturn]] void childFail(Shared* shared, const char* step, long ret) {
  shared->err = static_cast<int>(-ret);
  shared->step = step;
  for (;;) rawSyscall(SYS_exit_group, 127);
}

// Puts `fd` (-1: /dev/null opened with `null_flags`) on `target`.
long redirect(int fd, int target, int null_flags, const char** step) {
  if (fd < 0) {
    *step = "open /dev/null";
    const long null_fd = rawSyscall(SYS_openat, AT_FDCWD, ptr("/dev/null"), null_flags);
    if (null_fd < 0 || null_fd == target) return null_fd;
    *step = "dup2";
    const long ret = rawSyscall(SYS_dup2, null_fd, target);
    rawSyscall(SYS_close, null_fd);
    return ret;
  }
  *step = "dup2";
  // dup2 onto itself would keep close-on-exec set.
  if (fd == target) return rawSyscall(SYS_fcntl, fd, F_SETFD, 0);
  return rawSyscall(SYS_dup2, fd, target);
}

[[noreturn]] __attribute__((noinline)) void childMain(Shared* shared) {
  const CloneSpawnRequest& r = *shared->request;
  // Every handler goes back to the default before any signal is unblocked: a handler of the
  // parent must never run here, on the parent's memory. The C library's own two signals are
  // ignored instead, as posix_spawn does.
  const KernelSigaction default_action{};
  const KernelSigaction ignore_action{1, 0, 0, 0};
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    const KernelSigaction* action = (sig == 32 || sig == 33) ? &ignore_action : &default_action;
    rawSyscall(SYS_rt_sigaction, sig, ptr(action), 0, sizeof(uint64_t));
  }
  long ret = rawSyscall(SYS_setpgid, 0, 0);
  if (ret < 0) childFail(shared, "setpgid", ret);
  if (r.entry == CgroupEntry::kWriteProcs) {
    ret = rawSyscall(SYS_write, r.procs_fd, ptr("0"), 1);
    if (ret < 0) childFail(shared, "cgroup.procs", ret);
  }
  const char* step = "dup2";
  if ((ret = redirect(r.stdin_fd, 0, O_RDONLY, &step)) < 0) childFail(shared, step, ret);
  if ((ret = redirect(r.stdout_fd, 1, O_WRONLY, &step)) < 0) childFail(shared, step, ret);
  if ((ret = redirect(r.stderr_fd, 2, O_WRONLY, &step)) < 0) childFail(shared, step, ret);
  ret = rawSyscall(kCloseRange, 3, ~0U, 0);
  if (ret < 0) childFail(shared, "close_range", ret);
  const uint64_t none = 0;
  rawSyscall(SYS_rt_sigprocmask, SIG_SETMASK, ptr(&none), 0, sizeof none);
  if (r.probe) {
    for (;;) rawSyscall(SYS_exit_group, 0);
  }
  ret = rawSyscall(SYS_execve, ptr(r.path), ptr(r.argv), ptr(r.envp));
  childFail(shared, "exec", ret);
}

// The child never returns from here; the parent returns the child's ID or -errno.
__attribute__((noinline)) long startChild(CloneArgs* args, unsigned long size, Shared* shared) {
  const long pid = halyard_clone3_vfork(args, size);
  if (pid == 0) childMain(shared);
  return pid;
}

}  // namespace

bool CloneSpawnSupported() { return true; }

CloneSpawnResult CloneSpawn(const CloneSpawnRequest& request) {
  Shared shared{&request, 0, nullptr};
  CloneArgs args{};
  args.flags = kCloneVm | kCloneVfork;
  args.exit_signal = SIGCHLD;
  unsigned long size = kCloneArgsSizeVer0;
  if (request.entry == CgroupEntry::kCloneInto) {
    args.flags |= kCloneIntoCgroup;
    args.cgroup = static_cast<uint64_t>(request.cgroup_fd);
    size = sizeof args;
  }
  // Every signal stays blocked from the clone until the child has reset its handlers, the C
  // library's own included (hence the raw call).
  const uint64_t all = ~uint64_t{0};
  uint64_t old = 0;
  rawSyscall(SYS_rt_sigprocmask, SIG_BLOCK, ptr(&all), ptr(&old), sizeof all);
  const long pid = startChild(&args, size, &shared);
  rawSyscall(SYS_rt_sigprocmask, SIG_SETMASK, ptr(&old), 0, sizeof old);

  if (pid < 0) return {0, static_cast<int>(-pid), "clone3"};
  if (shared.err != 0) {
    int status = 0;
    while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
    }
    return {0, shared.err, shared.step};
  }
  return {static_cast<pid_t>(pid), 0, nullptr};
}

#else  // !__x86_64__

bool CloneSpawnSupported() { return false; }

CloneSpawnResult CloneSpawn(const CloneSpawnRequest& /*request*/) { return {0, ENOSYS, "clone3"}; }

#endif

}  // namespace halyard::kproc::internal
