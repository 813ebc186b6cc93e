/*
 * Starts a child process with its output discarded, and optionally waits for it. A caller of
 * SpawnQuiet has to reap the pid itself; RunQuiet does so.
 */
#include "support/Spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace qx::test {

pid_t SpawnQuiet(const std::string& path, const std::vector<std::string>& words, const std::vector<std::string>* env)
{
    // posix_spawn wants writable char pointers, hence copies, which must not change once argv
    // points into them.
    std::vector<std::string> w = words;
    std::vector<char*> argv;
    for (auto& s : w)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> e;
    std::vector<char*> envp;
    // A null env inherits the test's environment, while an empty vector gives the child none.
    if (env != nullptr) {
        e = *env;
        for (auto& s : e)
            envp.push_back(s.data());
        envp.push_back(nullptr);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), env != nullptr ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

bool RunQuiet(const std::vector<std::string>& words)
{
    if (words.empty())
        return false;
    const pid_t pid = SpawnQuiet(words.front(), words);
    if (pid < 0)
        return false;
    int status = 0;
    // A signal may interrupt the wait, so EINTR retries instead of leaving the child unreaped.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace qx::test
