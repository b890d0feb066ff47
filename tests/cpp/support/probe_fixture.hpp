// A machine for the system probe to read: /proc and /sys trees under a
// temporary directory, and a fake GPU tool script the Env points at.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "fake_device_env.hpp"
#include "temp_dir.hpp"

namespace talq::testing {

class ProbeFixture {
 public:
  explicit ProbeFixture(FakeDeviceEnv& env) {
    env.set_proc_root(dir / "proc");
    env.set_sys_root(dir / "sys");
    env.set_gpu_tool_path(tool_path());
    for (const char* sub : {"proc", "sys/block", "sys/class/net", "bin"})
      std::filesystem::create_directories(dir / sub);
  }

  std::filesystem::path write(const std::string& relative, const std::string& content) const {
    return write_file(dir / relative, content);
  }
  void mkdir(const std::string& relative) const { std::filesystem::create_directories(dir / relative); }
  void cpuinfo(const std::string& text) const { write("proc/cpuinfo", text); }
  void meminfo(const std::string& text) const { write("proc/meminfo", text); }
  void block(const std::string& name, const std::string& size) const { write("sys/block/" + name + "/size", size); }
  void net(const std::string& name, const std::string& speed) const {
    write("sys/class/net/" + name + "/speed", speed);
  }
  // Installs an executable shell script as the GPU tool.
  void gpu_tool(const std::string& script) const {
    write("bin/nvidia-smi", "#!/bin/sh\n" + script);
    ::chmod(tool_path().c_str(), 0755);
  }
  std::filesystem::path tool_path() const { return dir / "bin/nvidia-smi"; }

  // A small machine: 4 threads of 2 cores, 8 GiB, one disk, one interface.
  void standard_machine() const {
    std::string cpu;
    for (int i = 0; i < 4; ++i) cpu += "processor\t: " + std::to_string(i) + "\ncpu cores\t: 2\n";
    cpuinfo(cpu);
    meminfo("MemTotal:        8388608 kB\nMemFree:  1 kB\n");
    block("sda", "1953525168\n");
    net("eth0", "1000\n");
  }

  TempDir dir{"talq_probe"};
};

}  // namespace talq::testing
