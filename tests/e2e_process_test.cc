// The process and its tool: signals end both and leave no partial file, a
// stalled tool is ended, the tool gets nothing it should not, no core dump.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <thread>

#include "support/e2e_fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

using Process = FaceAttr;

// A signal sent to faceattr alone ends the tool, removes the unfinished
// file and abandons the transfer; the process then ends by that signal.
// Open files that run out part way through a run (each limit from 4 to 24
// runs out at another step: the image, the side file, a socket, the CA
// file) are said as such, with status 4, never as the image's, the
// network's or a certificate's fault. (The lowest limits leave the loader
// no file for the program's libraries, with what the test's runner has
// open: those runs never start, and say so with 127.)
TEST_F(Process, OpenFilesThatRunOutAreSaidAsSuch) {
  if (std::getenv("FACEATTR_TEST_LAUNCHER") != nullptr) GTEST_SKIP() << "the emulator's own files count too";
  int ran_out = 0;
  for (int limit = 4; limit <= 24; ++limit) {
    runner::Options options = options_for({"cat.jpg"});
    options.wrapper = {"sh", "-c", "ulimit -n " + std::to_string(limit) + " && exec \"$@\"", "sh"};
    const runner::Result result = run(options);
    if (result.exit_status == 0 || result.exit_status == 127) continue;
    ++ran_out;
    EXPECT_EQ(result.exit_status, 4) << limit << ": " << result.err;
    const std::string line =
        "faceattr: ran out of open files (ulimit -n " + std::to_string(limit) + "): " + std::strerror(EMFILE) + "\n";
    EXPECT_TRUE(result.err == line || result.err == line + line) << limit << ": " << result.err;
  }
  EXPECT_GE(ran_out, 3);
}

TEST_F(Process, ASignalEndsTheToolAndTheTransferAndLeavesNoPartialFile) {
  const std::string pid_file = (dir_ / "tool.pid").string();
  const std::string child_file = (dir_ / "child.pid").string();
  // The tool ignores every signal that may be ignored, and starts a child
  // of its own (which inherits that), which must go with it.
  const auto tool_env =
      env_with_tool("#!/bin/sh\ntrap '' HUP INT QUIT TERM USR1 USR2 ALRM\nsleep 60 & echo $! > '" + child_file +
                    "'\necho $$ > '" + pid_file + "'\nprintf 'QUJD'\nexec sleep 60 2>/dev/null\n");
  struct Case {
    int signo;
    bool during_upload;  // else while the tool runs
  };
  std::vector<Case> cases = {{SIGINT, false},   {SIGTERM, false}, {SIGHUP, false},  {SIGQUIT, false},
                             {SIGUSR1, false},  {SIGUSR2, false}, {SIGALRM, false}, {SIGVTALRM, false},
                             {SIGPROF, false},  {SIGXCPU, false}, {SIGXFSZ, false}, {SIGRTMIN + 1, false},
                             {SIGRTMAX, false}, {SIGINT, true},   {SIGTERM, true},  {SIGUSR1, true}};
  // Those that not every system has.
#ifdef SIGPOLL
  cases.push_back({SIGPOLL, false});
#endif
#ifdef SIGPWR
  cases.push_back({SIGPWR, false});
#endif
#ifdef SIGSTKFLT
  cases.push_back({SIGSTKFLT, false});
#endif
  server_.reply(kDetectPath, Reply{.kind = Reply::Kind::kSilent});
  // What outlives the run comes to this process to be reaped: nothing must.
  // (Under qemu-user, which keeps PR_SET_CHILD_SUBREAPER to itself, the run
  // cannot reap what its tool started.)
  const bool emulated = std::getenv("FACEATTR_TEST_LAUNCHER") != nullptr;
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const Case& c : cases) {
    // qemu-user keeps real-time signals for its own use: one sent to an
    // emulated process ends qemu itself.
    if (c.signo >= SIGRTMIN && emulated) continue;
    fs::remove(pid_file);
    fs::remove(dir_ / "cat.jpg_base64");
    runner::Options options = options_for({"cat.jpg"}, c.during_upload ? service_env() : tool_env);
    options.signal = c.signo;
    const std::size_t uploads_before = requests_to(kDetectPath).size();
    options.watch = [&](pid_t) {
      return c.during_upload ? requests_to(kDetectPath).size() > uploads_before
                             : read_file(pid_file).find('\n') != std::string::npos;
    };
    const auto start = std::chrono::steady_clock::now();
    const runner::Result result = run(options);
    const std::string name = std::to_string(c.signo) + (c.during_upload ? " during the upload" : " during the tool");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << name;
    EXPECT_EQ(result.exit_status, 128 + c.signo) << name << ": " << result.err;
    EXPECT_EQ(result.out, "") << name;
    EXPECT_EQ(files_beginning("cat.jpg_base64."), std::vector<std::string>{}) << name;
    if (c.during_upload) {
      EXPECT_EQ(read_file(dir_ / "cat.jpg_base64"), kImageBase64) << name;
    } else {
      const pid_t tool = std::stoi(read_file(pid_file));
      EXPECT_EQ(::kill(tool, 0), -1) << name << ": the tool runs on";
      // Killed with its group; under an emulator, where faceattr cannot reap
      // it, it may take a moment to go.
      const pid_t child = std::stoi(read_file(child_file));
      for (int i = 0; i < 100 && testfiles::running(child); ++i) std::this_thread::sleep_for(20ms);
      EXPECT_FALSE(testfiles::running(child)) << name << ": the tool's child runs on";
      EXPECT_FALSE(fs::exists(dir_ / "cat.jpg_base64")) << name;
    }
    if (!emulated) EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << name << ": a process of the run outlived it";
  }
}

// A signal that comes the instant the tool has started waits until the tool
// is on the undo list, so the tool is ended with the run.
TEST_F(Process, ASignalRightAfterTheToolStartsStillEndsTheTool) {
  // The preloaded library is built for this machine, not for an emulated one.
  if (std::getenv("FACEATTR_TEST_LAUNCHER") != nullptr) GTEST_SKIP() << "under an emulator";
  const std::string spawned = (dir_ / "spawned.pid").string();
  auto env = env_with_tool("#!/bin/sh\nexec sleep 30\n");
  env["LD_PRELOAD"] = FACEATTR_SIGNAL_AFTER_SPAWN;
  env["FACEATTR_TEST_SPAWNED"] = spawned;
  env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
  const runner::Result result = run({"cat.jpg"}, env);
  EXPECT_EQ(result.exit_status, 128 + SIGTERM) << result.err;
  const std::string pid_text = read_file(spawned);
  ASSERT_FALSE(pid_text.empty());
  const pid_t tool = std::stoi(pid_text);
  const bool runs_on = ::kill(tool, 0) == 0;
  if (runs_on) ::kill(tool, SIGKILL);
  EXPECT_FALSE(runs_on) << "the tool runs on";
  EXPECT_EQ(files_beginning("cat.jpg_base64."), std::vector<std::string>{});
}

// Started with SIGHUP ignored, as under nohup, a run goes on through a
// hangup.
TEST_F(Process, ASignalIgnoredAtStartStaysIgnored) {
  const std::string pid_file = (dir_ / "tool.pid").string();
  runner::Options options = options_for({"cat.jpg"}, env_with_tool("#!/bin/sh\necho $$ > '" + pid_file +
                                                                   "'\nsleep 1\nPATH=$REAL_PATH exec base64 \"$@\"\n"));
  options.wrapper = {"nohup"};
  options.signal = SIGHUP;
  options.watch = [&](pid_t) { return read_file(pid_file).find('\n') != std::string::npos; };
  const runner::Result result = run(options);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, kExpectedOut);
}

// A tool that stops (here it stops itself) would hold the run for ever,
// before its first line or after it, when the upload has begun.
TEST_F(Process, AToolThatStopsIsEndedAfterTheTimeout) {
  const std::string pid_file = (dir_ / "tool.pid").string();
  for (const std::string& written : {std::string("QUJD"), std::string(76, 'Q') + "\\n"}) {
    auto env = env_with_tool("#!/bin/sh\necho $$ > '" + pid_file + "'\nprintf '" + written + "'\nkill -STOP $$\n");
    env["FACEATTR_TIMEOUT"] = "1";
    const auto start = std::chrono::steady_clock::now();
    const runner::Result result = run({"cat.jpg"}, env);
    // One timeout, not one for its first line and another for the rest, nor
    // one for the upload and another for the side file once it failed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::getenv("FACEATTR_TEST_LAUNCHER") ? 5s : 1900ms) << written;
    EXPECT_EQ(result.exit_status, 3) << written;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "faceattr: base64 wrote nothing for 1 s\n") << written;
    EXPECT_EQ(::kill(std::stoi(read_file(pid_file)), 0), -1) << "the tool runs on";
    EXPECT_FALSE(fs::exists(dir_ / "cat.jpg_base64"));
    EXPECT_EQ(files_beginning("cat.jpg_base64."), std::vector<std::string>{});
  }
  // The first stopped before any body could go; the second's body was cut
  // short, and never answered.
  EXPECT_EQ(requests_to(kDetectPath).size(), 0u);
}

// The tool starts under its own name, which a multi-call binary (busybox,
// toybox) reads to know which of its programs to be.
TEST_F(Process, TheToolStartsUnderItsOwnName) {
  // The tool is built for this machine, not for an emulated one.
  if (std::getenv("FACEATTR_TEST_LAUNCHER") != nullptr) GTEST_SKIP() << "under an emulator";
  const fs::path applets = dir_ / "applets";
  fs::create_directory(applets);
  fs::create_symlink(FACEATTR_TEST_APPLET, applets / "base64");
  auto env = service_env();
  const std::string path = std::getenv("PATH");
  env["PATH"] = applets.string() + ":" + path;
  env["REAL_PATH"] = path;
  const runner::Result result = run({"cat.jpg"}, env);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, kExpectedOut);
}

// A tool's failure names the image as it was given, a leading '-' and all
// (the tool itself is given "./-c.jpg", which no option can be).
TEST_F(Process, AToolsFailureNamesTheImageAsGiven) {
  write_file(dir_ / "-c.jpg", read_file(dir_ / "cat.jpg"));
  const runner::Result result = run({"--", "-c.jpg"}, env_with_tool("#!/bin/sh\nexit 3\n"));
  EXPECT_EQ(result.exit_status, 3) << result.err;
  const std::string failed = "faceattr: base64 failed on -c.jpg (exit status 3)\n";
  EXPECT_TRUE(result.err.ends_with(failed)) << result.err;
}

TEST_F(Process, TheToolGetsNoCredentialsNoConnectionAndDefaultSignals) {
  // A base64 that reports what it was given, then does its work. In Perl,
  // which keeps the signal mask it is started with (a shell clears it).
  const auto env = env_with_tool(R"(#!/usr/bin/perl
print STDERR "$_\n" for grep { /^FACEATTR_/ } keys %ENV;
for (glob "/proc/$$/fd/*") { my $to = readlink $_; print STDERR "$to\n" if defined $to && $to =~ /socket/ }
open my $status, "<", "/proc/$$/status" or die;
for (<$status>) {
  print STDERR "SIGPIPE ignored\n" if /^SigIgn:\s*([0-9a-f]+)/ && hex($1) & 0x1000;
  print STDERR $_ if /^SigBlk:\s*([0-9a-f]+)/ && hex($1) != 0;
}
$ENV{PATH} = $ENV{REAL_PATH};
exec "base64", @ARGV;
)");
  const runner::Result result = run({"cat.jpg"}, env);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(server_.connections(), 1);
}

// Started with children's ends ignored (which a parent can leave behind), it
// still learns how the tool ended.
TEST_F(Process, TheToolsStatusCountsEvenWhenStartedWithSigchldIgnored) {
  runner::Options options = options_for({"cat.jpg"}, env_with_tool("#!/bin/sh\nexit 1\n"));
  options.wrapper = {"perl", "-e", "$SIG{CHLD} = 'IGNORE'; exec @ARGV or die"};
  const runner::Result result = run(options);
  EXPECT_EQ(result.exit_status, 3);
  EXPECT_EQ(result.err, "faceattr: base64 failed on cat.jpg (exit status 1)\n");
}

// The tool starts with the signal mask faceattr was given, not with the
// signals faceattr holds while it starts the tool.
TEST_F(Process, TheToolHasTheSignalMaskTheRunWasGiven) {
  // (qemu-user keeps a signal mask of its own for the process it emulates.)
  if (std::getenv("FACEATTR_TEST_LAUNCHER") != nullptr) GTEST_SKIP() << "under an emulator";
  const fs::path mask = dir_ / "mask";
  // (bash: dash clears its signal mask as it starts.)
  const auto env = env_with_tool("#!/bin/bash\ngrep '^SigBlk:' /proc/self/status > '" + mask.string() +
                                 "'\nPATH=$REAL_PATH exec base64 \"$@\"\n");
  struct Case {
    const char* name;
    std::vector<std::string> wrapper;
    const char* blocked;  // as /proc gives it
  };
  const std::vector<Case> cases = {
      {"nothing held", {}, "0000000000000000"},
      {"SIGUSR1 held",
       {"perl", "-e", "use POSIX; sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGUSR1)) or die; exec @ARGV or die"},
       "0000000000000200"},
  };
  for (const Case& c : cases) {
    runner::Options options = options_for({"cat.jpg"}, env);
    options.wrapper = c.wrapper;
    const runner::Result result = run(options);
    EXPECT_EQ(result.exit_status, 0) << c.name << ": " << result.err;
    EXPECT_EQ(read_file(mask), "SigBlk:\t" + std::string(c.blocked) + "\n") << c.name;
  }
}

// Started without its standard streams, no file or socket of the run takes
// their numbers: the verbose line between the requests goes nowhere, not
// into the connection that both requests share, and the reply is written
// where standard output would have been, not into a socket.
TEST_F(Process, StartedWithoutStandardStreamsItWritesIntoNoSocket) {
  runner::Options options = options_for({"cat.jpg"});
  options.env["FACEATTR_VERBOSE"] = "1";
  // (Standard output closed too is status 6: Outputs.AFailedWriteToStandardOutputEndsWithStatus6.)
  options.wrapper = {"sh", "-c", "exec \"$@\" <&- 2>&-", "sh"};
  const runner::Result result = run(options);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, kExpectedOut);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests.back().body, kExpectedBody);
  EXPECT_EQ(server_.connections(), 1);
}

TEST_F(Process, TheProcessCannotDumpCore) {
  server_.reply(kDetectPath, Reply{.kind = Reply::Kind::kSilent});
  std::string limits;
  runner::Options options = options_for({"cat.jpg"});
  options.signal = SIGTERM;
  options.watch = [&](pid_t pid) {
    if (requests_to(kDetectPath).empty()) return false;
    limits = read_file("/proc/" + std::to_string(pid) + "/limits");
    return true;
  };
  run(options);
  EXPECT_TRUE(std::regex_search(limits, std::regex("Max core file size +0 +0 +bytes"))) << limits;
}

}  // namespace
}  // namespace e2e
