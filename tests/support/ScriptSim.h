// A simulated peer run by a Python script of this folder: it reads its
// state (JSON, replaced whole) from "<name>-state.json", logs each request
// it saw as a line of "<name>.log", prints where it answers (a pty path or
// a TCP port) as its first line and ends once "<name>.stop" appears.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/TempRoot.h"

namespace qx::test {

class ScriptSim {
public:
    // options: the script's own words before its three paths ("" or
    // ending in a space).
    ScriptSim(const TempRoot& root, const std::string& script, const std::string& name, const std::string& options,
              const std::string& state)
        : m_state(root.path() + "/" + name + "-state.json"), m_log(root.path() + "/" + name + ".log"),
          m_stop(root.path() + "/" + name + ".stop")
    {
        SetState(state);
        std::string dir = __FILE__;
        dir = dir.substr(0, dir.rfind('/'));
        const std::string cmd =
            "/usr/bin/python3 " + dir + "/" + script + " " + options + m_state + " " + m_log + " " + m_stop;
        m_pipe = popen(cmd.c_str(), "r");
        char line[256] = {};
        if (m_pipe != nullptr && std::fgets(line, sizeof line, m_pipe) != nullptr) {
            m_where = line;
            while (!m_where.empty() && (m_where.back() == '\n' || m_where.back() == '\r'))
                m_where.pop_back();
        }
    }
    ~ScriptSim()
    {
        std::ofstream(m_stop) << "stop";
        if (m_pipe != nullptr)
            pclose(m_pipe);
    }
    ScriptSim(const ScriptSim&) = delete;
    ScriptSim& operator=(const ScriptSim&) = delete;
    // The pty path, or the TCP port; empty when the script did not start.
    const std::string& where() const { return m_where; }
    void SetState(const std::string& json)
    {
        const std::string tmp = m_state + ".tmp";
        std::ofstream(tmp) << json;
        std::rename(tmp.c_str(), m_state.c_str());
    }
    std::vector<std::string> Log() const
    {
        std::vector<std::string> lines;
        std::ifstream in(m_log);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }

private:
    std::string m_state, m_log, m_stop, m_where;
    FILE* m_pipe = nullptr;
};

}  // namespace qx::test
