// Crash tests: a child process that is killed with SIGKILL while it works.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace qxtest {

// Runs work(ready) in a child process; ready() tells the parent that the child is set up.
// The parent then lets it run for delayUs microseconds and kills it. True when the child
// was killed; false when it ended by itself (or before it was ready) or could not start.
inline bool killMidway(const std::function<void(const std::function<void()>& ready)>& work, long delayUs) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        close(fds[0]);
        work([&] {
            if (write(fds[1], "r", 1) != 1) _exit(2);
        });
        _exit(0);
    }
    close(fds[1]);
    char ready = 0;
    ssize_t got = read(fds[0], &ready, 1);
    close(fds[0]);
    if (got == 1 && delayUs > 0) {
        timespec ts{delayUs / 1000000, (delayUs % 1000000) * 1000};
        nanosleep(&ts, nullptr);
    }
    kill(pid, SIGKILL);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return got == 1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace qxtest
