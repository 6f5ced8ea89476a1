/*
 * Runs a program as a child process and measures it from outside. spawn_serve and stop_serve
 * bracket a server that upload_file can post to, while run_child covers a command from fork to
 * exit. status_kb and cpu_seconds read a process's figures from /proc, with pid 0 for the caller
 * itself.
 */
#include "bench_process.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <httplib.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace abacor::bench {

ServeChild spawn_serve(const char* binary, const std::filesystem::path& data_dir) {
  int out[2];
  if (pipe(out) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("ABACOR_DATA_DIR", data_dir.c_str(), 1);
    setenv("ABACOR_DISABLE_AUTOSCAN", "1", 1);
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    execl(binary, binary, "serve", "--port", "0", nullptr);
    _exit(127);
  }
  // The parent's copy of the write end must go, or the read loop would never see end of file if
  // the child dies before printing a line.
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  const auto colon = line.rfind(':');
  return {pid, colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1)};
}

void stop_serve(const ServeChild& child) {
  kill(child.pid, SIGTERM);
  int status = 0;
  waitpid(child.pid, &status, 0);
}

// `key` is matched with its colon, as in "VmRSS:"; -1 means that the process or the key was not
// found.
long status_kb(pid_t pid, const char* key) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  std::string word;
  while (in >> word) {
    if (word == key) {
      long kb = 0;
      in >> kb;
      return kb;
    }
    in.ignore(4096, '\n');
  }
  return -1;
}

double cpu_seconds(pid_t pid) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/stat") : "/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name (which may hold spaces) start behind ')'.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Counting starts at 3 because the process id and the command name are fields 1 and 2. Fields 14
  // and 15 are clock ticks: at 100 a second, 250 and 50 make 3.0 s.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Writing 5 sets the kernel's peak resident size (VmHWM) back to the current size, so a later
// reading covers only what follows.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

UploadResult upload_file(int port, const std::string& route, const std::filesystem::path& file) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(std::chrono::seconds(600));
  client.set_write_timeout(std::chrono::seconds(600));
  const std::string boundary = "abacorbenchboundary";
  const std::string pre = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                          file.filename().string() +
                          "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::string post = "\r\n--" + boundary + "--\r\n";
  const std::size_t file_size = static_cast<std::size_t>(std::filesystem::file_size(file));
  const std::size_t total = pre.size() + file_size + post.size();
  std::ifstream in(file, std::ios::binary);
  std::vector<char> buf(1 << 16);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = client.Post(
      route, httplib::Headers{}, total,
      [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (offset < pre.size()) return sink.write(pre.data() + offset, pre.size() - offset);
        // The file is read on without seeking, so offsets have to arrive in order. A file of
        // 100,000 bytes goes out as 65,536 and then 34,464, after which the closing boundary
        // follows.
        if (offset < pre.size() + file_size) {
          in.read(buf.data(), static_cast<std::streamsize>(std::min(buf.size(), length)));
          return sink.write(buf.data(), static_cast<std::size_t>(in.gcount()));
        }
        const std::size_t at = offset - pre.size() - file_size;
        return sink.write(post.data() + at, post.size() - at);
      },
      "multipart/form-data; boundary=" + boundary);
  UploadResult out;
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (r) {
    out.status = r->status;
    out.body = r->body;
  } else {
    out.body = httplib::to_string(r.error());
  }
  return out;
}

ChildRun run_child(const std::vector<std::string>& argv, const std::filesystem::path& home,
                   const std::filesystem::path& data) {
  // Output still buffered would be copied into the child by fork, and freopen there would write it
  // out a second time.
  std::fflush(stdout);
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("HOME", home.c_str(), 1);
    setenv("ABACOR_DATA_DIR", data.c_str(), 1);
    if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 gives the usage of this child alone; getrusage over all children would report the
  // largest peak of any reaped so far.
  wait4(pid, &status, 0, &usage);
  ChildRun r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.peak_mb = usage.ru_maxrss / 1024;
  r.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  // A child ended by a signal has no exit code and gives -1.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace abacor::bench
