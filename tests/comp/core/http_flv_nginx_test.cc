// The HTTP-FLV client against nginx serving an FLV file made by ffmpeg, plain
// and chunked, with a redirect and a missing stream; ffprobe counts the
// file's audio packets.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "comp/core/http_flv_client.h"
#include "conn_test_util.h"
#include "core_test_util.h"
#include "servers/http/nginx_server.h"

namespace {

// Records the client's reports for the nginx tests, under a lock because the connection's thread
// writes them.
struct TagRecorder {
  std::mutex mutex;
  std::vector<std::pair<int, int>> states;
  std::vector<std::string> audio;  // data with the timestamp in front
  std::string location;

  static int Audio(void* self, const uint8_t* data, int size, uint32_t ts) {
    auto* r = static_cast<TagRecorder*>(self);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->audio.push_back(std::to_string(ts) + ":" +
                       std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(size)));
    return 0;
  }
  static int State(void* self, int state, int error, const char*, void* extra) {
    auto* r = static_cast<TagRecorder*>(self);
    std::lock_guard<std::mutex> lock(r->mutex);
    // Repeats of state 2 are dropped as they arrive, like Folded does in the scripted tests.
    if (!r->states.empty() && r->states.back() == std::make_pair(state, error) && state == 2) {
      return 0;
    }
    r->states.emplace_back(state, error);
    if (error == AVE::CHttpFlvClient::kRedirect) {
      auto* record = static_cast<AVE::CHttpFlvClient::RedirectRecord*>(extra);
      // Copies length bytes from the record only for kRedirect reports.
      r->location.assign(record->location, static_cast<size_t>(record->length));
    }
    return 0;
  }
  std::vector<std::pair<int, int>> States() {
    std::lock_guard<std::mutex> lock(mutex);
    return states;
  }
  // Copies of the tags, taken under the lock the connection's thread writes
  // them under.
  std::vector<std::string> Audio() {
    std::lock_guard<std::mutex> lock(mutex);
    return audio;
  }
  size_t AudioCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return audio.size();
  }
};

// AAC packets: the audio tags less the AAC sequence headers, which ffprobe
// takes as codec configuration rather than packets.
size_t AacPackets(const std::vector<std::string>& tags) {
  size_t n = 0;
  for (const std::string& t : tags) {
    // Timestamps are decimal digits, so the first ':' is always the separator even when the data
    // holds colons.
    const std::string data = t.substr(t.find(':') + 1);
    // Sound format 10 (AAC) in the first byte's upper four bits with packet type 0 marks a
    // sequence header; e.g. data starting AF 00 is not counted, AF 01 is.
    n += !(data.size() >= 2 && (static_cast<uint8_t>(data[0]) >> 4) == 10 && data[1] == 0);
  }
  return n;
}

class HttpFlvNginxTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite: one server, one generated file and one packet count shared by
  // every test.
  static void SetUpTestSuite() {
    server_ = new http_test::NginxServer();
    std::filesystem::create_directories(server_->www() + "/live");
    const std::string file = server_->www() + "/live/s.flv";
    // Makes a 3-second 440 Hz sine encoded as AAC in an FLV file under the served directory.
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=3 -c:a aac "
                           "-f flv " +
                           file)
                              .c_str()),
              0);
    // ffprobe lists one [PACKET] block per audio packet and grep -c counts them.
    const std::string packets = http_test::CommandOutput(
        "ffprobe -v error -select_streams a -show_packets " + file + " | grep -c '^\\[PACKET\\]'");
    packets_ = std::strtoul(packets.c_str(), nullptr, 10);
    // A lower bound that catches a failed or empty encode before any test runs.
    ASSERT_GT(packets_, 100u);
    // /chunked/ serves the same file without its length, so HTTP/1.1 sends
    // it chunked.
    ASSERT_TRUE(
        server_->Start("location /chunked/ { alias " + server_->www() +
                       "/live/; sub_filter_types *; sub_filter 'no-such-text' ''; }\n"
                       "location = /moved/s.flv { return 302 http://127.0.0.1:$PORT/live/s.flv; }\n"
                       "location /missing/ { return 404; }\n"));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Plays `path` until `done` holds for the recorder, then stops.
  void Play(const std::string& path, bool head, const std::function<bool()>& done) {
    client_.SetAudioCallback({&recorder_, &TagRecorder::Audio});
    client_.SetStateCallback({&recorder_, &TagRecorder::State});
    const std::string url = server_->base_url() + path;
    // head chooses a HEAD request instead of GET.
    ASSERT_EQ(client_.Start(url.c_str(), nullptr, nullptr, head), 0);
    // Gives the stream up to 20000 ms before stopping anyway.
    EXPECT_TRUE(waiter_.WaitFor(done, 20000));
    client_.Stop();
  }

  static http_test::NginxServer* server_;
  static size_t packets_;
  vexo::test::EngineLogCapture log_;
  vexo::test::ConnEvents waiter_;
  TagRecorder recorder_;
  AVE::CHttpFlvClient client_{false};
};

http_test::NginxServer* HttpFlvNginxTest::server_ = nullptr;
size_t HttpFlvNginxTest::packets_ = 0;

TEST_F(HttpFlvNginxTest, PlainAndChunkedGiveTheSameTags) {
  // Plays until every packet ffprobe counted has arrived.
  Play("/live/s.flv", false, [&] { return AacPackets(recorder_.Audio()) >= packets_; });
  const std::vector<std::string> plain = recorder_.Audio();
  EXPECT_EQ(AacPackets(plain), packets_);
  // Stopping by hand ends in (6, 0), unlike the peer closes in the scripted tests, which end in
  // (6, 203).
  EXPECT_EQ(recorder_.States(),
            (std::vector<std::pair<int, int>>{{1, 0}, {2, 0}, {3, 0}, {4, 0}, {6, 0}}));

  // A fresh client and recorder, so the chunked tags are not mixed with the plain ones.
  TagRecorder chunked;
  AVE::CHttpFlvClient client(false);
  client.SetAudioCallback({&chunked, &TagRecorder::Audio});
  client.SetStateCallback({&chunked, &TagRecorder::State});
  // Cleared so the count below sees only this run's lines.
  log_.Clear();
  const std::string url = server_->base_url() + "/chunked/s.flv";
  ASSERT_EQ(client.Start(url.c_str(), nullptr, nullptr, false), 0);
  // The chunked body's end is seen only through this log line.
  EXPECT_TRUE(
      waiter_.WaitFor([&] { return log_.Count("http_flv: chunked data eof") == 1; }, 20000));
  client.Stop();
  // Same tags with the same timestamps, so the chunked framing left no trace in the data.
  EXPECT_EQ(chunked.Audio(), plain);
}

TEST_F(HttpFlvNginxTest, HeadReportsTheHeadOnly) {
  Play("/live/s.flv", true, [&] { return recorder_.States().size() >= 3; });
  // HEAD gives three reports and no state 4, and no audio.
  EXPECT_EQ(recorder_.States(), (std::vector<std::pair<int, int>>{{1, 0}, {2, 0}, {3, 0}, {6, 0}}));
  EXPECT_EQ(recorder_.AudioCount(), 0u);
}

TEST_F(HttpFlvNginxTest, RedirectAndMissing) {
  Play("/moved/s.flv", false,
       [&] { return !recorder_.States().empty() && recorder_.States().back().first == 6; });
  // The redirect is reported, not followed, and the stream ends in (6, 203).
  EXPECT_EQ(recorder_.States(),
            (std::vector<std::pair<int, int>>{{1, 0}, {2, 0}, {2, 205}, {6, 203}}));
  // The recorded location must equal the 302 target set up for /moved/, which is the server's own
  // URL for the file.
  EXPECT_EQ(recorder_.location, server_->base_url() + "/live/s.flv");

  TagRecorder missing;
  AVE::CHttpFlvClient client(false);
  client.SetStateCallback({&missing, &TagRecorder::State});
  const std::string url = server_->base_url() + "/missing/s.flv";
  ASSERT_EQ(client.Start(url.c_str(), nullptr, nullptr, false), 0);
  EXPECT_TRUE(waiter_.WaitFor(
      [&] { return !missing.States().empty() && missing.States().back().first == 6; }));
  client.Stop();
  // The 404 ends with error 201 in both the last state 2 report and state 6.
  EXPECT_EQ(missing.States(),
            (std::vector<std::pair<int, int>>{{1, 0}, {2, 0}, {2, 201}, {6, 201}}));
}

}  // namespace
