// A machine for the system probe to read: /proc and /sys trees under a
// temporary directory, and a search path holding a fake GPU tool script.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "fake_device_env.hpp"

namespace talq::testing {

class ProbeFixture {
 public:
  explicit ProbeFixture(FakeDeviceEnv& env) {
    env.proc = dir.path() / "proc";
    env.sys = dir.path() / "sys";
    env.vars["PATH"] = (dir.path() / "bin").string();
    dir.mkdir("proc");
    dir.mkdir("sys/block");
    dir.mkdir("sys/class/net");
    dir.mkdir("bin");
  }

  void cpuinfo(const std::string& text) const { dir.write("proc/cpuinfo", text); }
  void meminfo(const std::string& text) const { dir.write("proc/meminfo", text); }
  void block(const std::string& name, const std::string& size) const { dir.write("sys/block/" + name + "/size", size); }
  void net(const std::string& name, const std::string& speed) const {
    dir.write("sys/class/net/" + name + "/speed", speed);
  }
  // Installs an executable shell script as the GPU tool.
  void gpu_tool(const std::string& script) const {
    const auto path = dir.write("bin/nvidia-smi", "#!/bin/sh\n" + script);
    ::chmod(path.c_str(), 0755);
  }

  // A small machine: 4 threads of 2 cores, 8 GiB, one disk, one interface.
  void standard_machine() const {
    std::string cpu;
    for (int i = 0; i < 4; ++i) cpu += "processor\t: " + std::to_string(i) + "\ncpu cores\t: 2\n";
    cpuinfo(cpu);
    meminfo("MemTotal:        8388608 kB\nMemFree:  1 kB\n");
    block("sda", "1953525168\n");
    net("eth0", "1000\n");
  }

  TempDir dir;
};

}  // namespace talq::testing
