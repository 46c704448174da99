/*
 * Builds the JSON header of the SDK log files. Subsystems above the base library install text
 * sources once; CollectLogHeaderValues takes a snapshot of those sources under a lock, calls them
 * outside it, and adds the connection library's versions, the platform texts and the time zone.
 * MakeLogHeaderJson then writes the values in a fixed key order.
 */
#include "base/log/log_header.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "base/log/platform_version.h"
#include "base/net/conn_utility.h"
#include "base/thread/vexo_clock.h"

namespace {

// The sources sit behind a shared_ptr, so a collector keeps its snapshot alive even if
// SetLogHeaderSources replaces it meanwhile.
struct SourcesHolder {
  std::mutex mutex;
  std::shared_ptr<const LogHeaderSources> sources;
};

SourcesHolder& Holder() {
  // Allocated and never deleted, so it outlives static destruction and stays usable during exit.
  static auto* holder = new SourcesHolder;
  return *holder;
}

std::string Ask(const std::function<std::string()>& source) {
  return source ? source() : std::string();
}

}  // namespace

void SetLogHeaderSources(LogHeaderSources sources) {
  // Built before the lock is taken, so the lock only covers the pointer swap.
  auto shared = std::make_shared<const LogHeaderSources>(std::move(sources));
  std::lock_guard<std::mutex> lock(Holder().mutex);
  Holder().sources = std::move(shared);
}

std::string FormatTimeZone(int minutes_west) {
  // Outside -900..900 (fifteen hours either way) the text is empty, while the numeric fields still
  // carry the raw value.
  if (minutes_west < -900 || minutes_west > 900) return std::string();
  const int m = minutes_west < 0 ? -minutes_west : minutes_west;
  char text[16];
  // Minutes west of UTC are the negation of the usual offset. For -480, m is 480, the sign is '+'
  // and the text is "UTC +08:00". For 330 it is "UTC -05:30".
  std::snprintf(text, sizeof(text), "UTC %c%02d:%02d", minutes_west <= 0 ? '+' : '-', m / 60,
                m % 60);
  return text;
}

LogHeaderValues CollectLogHeaderValues() {
  std::shared_ptr<const LogHeaderSources> sources;
  {
    std::lock_guard<std::mutex> lock(Holder().mutex);
    // Only the pointer is copied under the lock; the source functions run unlocked on this thread.
    sources = Holder().sources;
  }
  LogHeaderValues v;
  if (sources) {
    v.sdk = Ask(sources->sdk_version);
    v.ve = Ask(sources->build_tag);
    v.deviceid = Ask(sources->device_id);
    v.framework = Ask(sources->framework_info);
  }
  v.vexoconn = QCUtility::GetVersion();
  v.netagent = static_cast<uint32_t>(QCUtility::GetNetAgentVersion());
  v.log = 1;
  v.brand = GetDeviceBrand();
  v.model = GetDeviceModel();
  v.os = GetOSVersionText();

  VexoTimeVal now{};
  VexoTimeZone zone{};
  GetTimeOfDay(&now, &zone);
  v.tz_minuteswest = zone.tz_minuteswest;
  v.tz_dsttime = zone.tz_dsttime;
  v.timezone = FormatTimeZone(zone.tz_minuteswest);
  // The local date: UTC seconds less the minutes west.
  using namespace std::chrono;
  // Subtracting minutes_west × 60 moves UTC to local time. For example, tv_sec at 23:30 UTC on 31
  // December with -480 becomes 07:30 on 1 January, so the year advances; floor<days> also rounds
  // times before 1970 down correctly.
  const sys_seconds local{
      seconds{static_cast<int64_t>(now.tv_sec) - static_cast<int64_t>(zone.tz_minuteswest) * 60}};
  const year_month_day date{floor<days>(local)};
  char year[16];
  std::snprintf(year, sizeof(year), "%04d", static_cast<int>(date.year()));
  v.year = year;
  return v;
}

std::string MakeLogHeaderJson(const LogHeaderValues& v) {
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> w(out);
  auto text = [&w](const char* key, const std::string& value) {
    w.Key(key);
    // The explicit length keeps any embedded NUL bytes, and rapidjson escapes quotes and control
    // characters.
    w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
  };
  w.StartObject();
  text("sdk", v.sdk);
  text("ve", v.ve);
  text("vexoconn", v.vexoconn);
  w.Key("netagent");
  w.Uint(v.netagent);
  w.Key("log");
  w.Int(v.log);
  text("deviceid", v.deviceid);
  text("brand", v.brand);
  text("model", v.model);
  text("os", v.os);
  text("framework", v.framework);
  text("timezone", v.timezone);
  w.Key("tz_minuteswest");
  w.Int(v.tz_minuteswest);
  w.Key("tz_dsttime");
  w.Int(v.tz_dsttime);
  text("year", v.year);
  w.EndObject();
  return std::string(out.GetString(), out.GetSize());
}
