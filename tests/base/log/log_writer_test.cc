#include "base/log/log_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/common/qlogger/capture_sink.h"
#include "base/common/qlogger/log_context.h"
#include "base/common/qlogger/logbuffer.h"
#include "base/log/log_setup.h"

namespace {

TEST(LogWriterTest, TagBuilders) {
  EXPECT_EQ(MakeLogTags("api"), LogTags({"api"}));
  EXPECT_EQ(MakeLogTags(""), LogTags({""}));
  EXPECT_EQ(MakeLogTags(nullptr), LogTags({""}));
  EXPECT_EQ(MakeLogTags2("a", "b"), LogTags({"a", "b"}));
  EXPECT_EQ(MakeLogTags3("a", "b", "c"), LogTags({"a", "b", "c"}));
  EXPECT_EQ(MakeLogTagsWithString("room", "r1"), LogTags({"room", "r1"}));
  struct Case {
    uint32_t n;
    const char* text;
  };
  const Case numbers[] = {{0, "0"}, {7, "7"}, {1000, "1000"}, {4294967295u, "4294967295"}};
  for (const Case& c : numbers) {
    EXPECT_EQ(MakeLogTagsWithNumber("seq", c.n), LogTags({"seq", c.text})) << c.n;
  }
  EXPECT_TRUE(GetDefaultLogTags().empty());
}

TEST(LogWriterTest, WritesBeforeSetUpAreDropped) {
  // Nothing is set up in this process: every writer returns quietly.
  ASSERT_FALSE(VexoLog::GetLogger(1));
  ASSERT_FALSE(GetQCLogger());
  const LogTags tags = {"t"};
  WriteSdkLog(tags, kVexoLogError, "Mod", 1, "x");
  WriteSdkLogNoTag(kVexoLogError, "Mod", 1, "x");
  WriteSdkLogThrottled("k", tags, kVexoLogError, "Mod", 1, "x");
  WriteVerboseLog(tags, kVexoLogError, "Mod", 1, "x");
  WriteVerboseLogNoTag(kVexoLogError, "Mod", 1, "x");
  QCWriteLog(tags, kVexoLogError, "Mod", 1, "x");
  WriteBufferedLog(nullptr, tags, kVexoLogError, "Mod", 1, "x");
  EXPECT_EQ(tags, LogTags({"t"}));
}

TEST(LogWriterTest, RegistryKeepsTheFirstLoggerOfEachInstance) {
  auto main_sink = std::make_shared<qlogger_test::capture_sink>();
  auto other_sink = std::make_shared<qlogger_test::capture_sink>();
  std::shared_ptr<qlogger::queued_logger> main_log = qlogger::CreateMultiSinkLogger({main_sink});
  RegisterSdkLogger(1, main_log);
  RegisterSdkLogger(1, qlogger::CreateMultiSinkLogger({other_sink}));  // too late: ignored
  RegisterSdkLogger(3, main_log);                                      // no such instance
  EXPECT_EQ(GetSdkLogger(1), main_log);
  EXPECT_FALSE(GetSdkLogger(2));
  EXPECT_FALSE(GetSdkLogger(3));
  WriteVerboseLog({"t"}, kVexoLogInfo, "Mod", 1, "no verbose log: dropped");
  WriteSdkLog({"t"}, kVexoLogInfo, "Mod", 1, "to the main log");
  // The begin line, then ours, written by the logger's worker.
  for (int i = 0; i < 10000 && main_sink->LineCount() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::vector<std::string> lines = main_sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(":to the main log"), std::string::npos) << lines[1];
  EXPECT_EQ(other_sink->LineCount(), 1u);  // its own begin line only
}

TEST(LogWriterTest, BufferedWriterKeepsTheLastRecords) {
  auto buffer = qlogger::CreateLogBuffer(64);
  for (int i = 0; i < 70; ++i) {
    WriteBufferedLog(buffer, MakeLogTags("curl"), kVexoLogDebug, "HttpClient", i,
                     "text " + std::to_string(i));
  }
  auto records = buffer->Take(0);
  ASSERT_EQ(records.size(), 64u);
  EXPECT_EQ(records.front().text, "text 6");
  EXPECT_EQ(records.back().text, "text 69");
  EXPECT_EQ(records.back().record.tags, LogTags({"curl"}));
}

TEST(LogWriterTest, ThreadContextAndErrorHandler) {
  std::string seen_context;
  SetThreadLogContextProvider([] { return std::string("worker-7"); });
  std::thread([&] { seen_context = GetThreadLogContext(); }).join();
  SetThreadLogContextProvider(nullptr);
  EXPECT_EQ(seen_context, "worker-7");

  ReportLoggerError("dropped without a handler");
  std::string reported;
  qlogger::SetLoggerErrorHandler([&](const std::string& text) { reported = text; });
  ReportLoggerError("sink broke");
  qlogger::SetLoggerErrorHandler(nullptr);
  EXPECT_EQ(reported, "sink broke");
}

TEST(LogWriterTest, QCLoggerHandleReplacedWhileWritersRun) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&] {
      while (!stop) QCWriteLog(MakeLogTags("dns"), kVexoLogInfo, "QCDNSImpl", 1, "line");
    });
  }
  for (int i = 0; i < 20; ++i) {
    SetQCLogger(qlogger::CreateMultiSinkLogger({}));
    SetQCLogger(nullptr);
  }
  stop = true;
  for (auto& w : writers) w.join();
  EXPECT_FALSE(GetQCLogger());
}

}  // namespace
