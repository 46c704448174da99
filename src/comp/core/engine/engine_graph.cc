// The create step: channels, module list, attachment and the graph's
// connections, built once per engine.
#include <new>

#include "comp/audio/hardware_ability.h"
#include "comp/core/engine/engine_impl.h"
#include "comp/core/engine/engine_process.h"
#include "comp/core/engine_config.h"
#include "comp/core/engine_log.h"

namespace AVE {

int CEngineImpl::CreateStep() {
  // The order matters: channels must exist before BuildModuleList, modules must be created and
  // attached before ConnectGraph, and the events are wired after the graph.
  VEXO_DCHECK_RUN_ON(&mt_checker_);
  LogPrint("[INFO] engine -- create\n");
  // The investigator count is reset here, since StartPlayNetQualityInvestigator and
  // StartPublishNetQualityInvestigator count against it.
  active_investigators_ = 0;
  if (CreatePublishChannels() != 0) return -1;
  if (CreatePlayChannels() != 0) return -1;
  BuildModuleList();
  context_.SetExtraTick2({this, &CEngineImpl::AlignPlayStreams});
  for (CModuleBase* module : modules_) {
    module->Create();
    module->AttachContext(&context_);
  }
  ConnectGraph();
  WireEngineEvents();
  for (unsigned k = 0; k < publish_count_; ++k) {
    const int index = static_cast<int>(k);
    // Every publish channel gets the same defaults: 360 and 640, a video bitrate of 600000, 15 fps
    // and an audio bitrate of 48000.
    SetVideoCaptureResolution(360, 640, index);
    SetVideoBitrate(600000, index);
    SetVideoFPS(15, index);
    SetAudioBitrate(48000, index);
  }
  // The call is made for its effect; the returned instance is not used.
  CHardwareAbilityImpl::Instance();
  LogPrint("[INFO] engine -- create done\n");
  return 0;
}

int CEngineImpl::CreatePublishChannels() {
  // Default of 3 channels; the count is read from config only once, at creation.
  const int count = CEngineConfig::Instance()->GetInt("max_publish_channels", 3);
  LogPrint("[INFO] engine -- create max publish channels:%u\n", static_cast<unsigned>(count));
  // Channel 0 carries the main capture path: a count below 1 cannot make a graph.
  if (count >= 1) {
    // The factory tables are grown to the channel count before the array is allocated.
    GrowFactoryTables(static_cast<unsigned>(count));
    publish_channels_ = new (std::nothrow) PublishChannel[count];
  }
  if (publish_channels_ == nullptr) {
    LogPrint("[INFO] engine -- create publish channels failed : ENOMEM\n");
    return -1;
  }
  publish_count_ = static_cast<unsigned>(count);
  for (unsigned k = 0; k < publish_count_; ++k) {
    PublishChannel& channel = publish_channels_[k];
    channel.engine = this;
    channel.index = static_cast<int>(k);
    NetSinkSettings& settings = channel.sink.settings();
    settings.channel_index = static_cast<int>(k);
    // Only channel 0 gets traffic control; bandwidth estimation is on for every channel.
    settings.traffic_control = k == 0;
    settings.bandwidth_estimation = true;
    channel.bitrate = 48000;
    NetSinkEvents& events = channel.sink.events();
    // Each channel's sink calls back with a pointer to its own channel as context, which is why
    // the channel array must outlive the sinks.
    events.publish_begin = {&channel, &CEngineImpl::OnPublishBegin};
    events.publish_end = {&channel, &CEngineImpl::OnPublishEnd};
    // The fifth event is set to an empty Callback.
    events.fifth = Callback();
  }
  return 0;
}

int CEngineImpl::CreatePlayChannels() {
  // Default of 7 play channels; the mixer is sized to this count below.
  const int count = CEngineConfig::Instance()->GetInt("max_channels", 7);
  LogPrint("[INFO] engine -- create max channels:%u\n", static_cast<unsigned>(count));
  if (count >= 0) play_channels_ = new (std::nothrow) PlayChannel[count];
  if (play_channels_ == nullptr) {
    LogPrint("[INFO] engine -- create play channels failed : ENOMEM\n");
    return -1;
  }
  play_count_ = static_cast<unsigned>(count);
  for (unsigned w = 0; w < play_count_; ++w) {
    PlayChannel& channel = play_channels_[w];
    const int index = static_cast<int>(w);
    channel.vdec.SetIndex(index);
    channel.vdj.SetIndex(index);
    channel.source.SetChannelIndex(index);
    channel.index = index;
    channel.engine = this;
    channel.playing = false;
    channel.receiving = false;
  }
  mix_.SetPlayChannelCount(static_cast<int>(play_count_));
  return 0;
}

void CEngineImpl::BuildModuleList() {
  for (unsigned w = 0; w < play_count_; ++w) {
    PlayChannel& channel = play_channels_[w];
    // Each play channel adds four modules in a fixed order, followed by the mixer; every module
    // then gets Create and AttachContext in this list order.
    modules_.push_back(&channel.vdj);
    modules_.push_back(&channel.vdec);
    modules_.push_back(&channel.source);
    modules_.push_back(&channel.jitter);
    WirePlayChannel(&channel);
  }
  modules_.push_back(&mix_);
  for (unsigned k = 0; k < publish_count_; ++k) {
    PublishChannel& channel = publish_channels_[k];
    if (k == 0) {
      // Channel 0 borrows the engine's own device proxy and encoder; later channels own theirs
      // through unique_ptr and keep raw pointers in proxy and encoder.
      channel.proxy = &device_proxy_;
      channel.encoder = &enc_;
    } else {
      channel.own_proxy = std::make_unique<CAudioDeviceProxy>();
      channel.own_encoder = std::make_unique<CEnc>();
      channel.proxy = channel.own_proxy.get();
      channel.encoder = channel.own_encoder.get();
    }
    channel.proxy->SetChannelIndex(static_cast<int>(k));
    channel.encoder->SetChannelIndex(static_cast<int>(k));
    modules_.push_back(channel.proxy);
    modules_.push_back(channel.encoder);
    modules_.push_back(&channel.capture_clock);
    modules_.push_back(&channel.sink);
    WirePublishChannel(&channel);
  }
  modules_.push_back(&prep_);
  modules_.push_back(&aux_);
  video_clock_ = std::make_unique<CGenericVideoClock>();
  modules_.push_back(video_clock_.get());
}

void CEngineImpl::WirePlayChannel(PlayChannel* channel) {
  // The de-jitter and the jitter share the source's statistics object.
  channel->vdj.SetStatistics(channel->source.statistics());
  channel->jitter.SetStatistics(channel->source.statistics());
  channel->jitter.SetDelayHint({channel, &CEngineImpl::OnAudioDelayHint});
  const CJitter::FlagSetter flag{&channel->vdj, &CVideoDeJitter::SetFlag};
  // The same flag setter is passed for both of the jitter's video flags.
  channel->jitter.SetVideoFlagSetters(flag, flag);
  channel->jitter.SetChannelIndex(channel->index);
  NetSrcEvents events;
  events.play_begin = {channel, &CEngineImpl::OnPlayBegin};
  events.play_end = {channel, &CEngineImpl::OnPlayEnd};
  events.publishing_query = {channel, &CEngineImpl::OnPublishingQuery};
  channel->source.SetEvents(events);
}

void CEngineImpl::WirePublishChannel(PublishChannel* channel) {
  CAudioDeviceProxy* proxy = channel->proxy;
  proxy->SetCaptureClock(&channel->capture_clock);
  proxy->SetCaptureVolumeCallback({&prep_, &CPrep::SetCaptureLevel});
  proxy->SetCaptureVolumeQuery({&prep_, &CPrep::QueryCaptureLevel});
  // The sink is given this channel's encoder, which for channel 0 is enc_.
  channel->sink.settings().encoder = channel->encoder;
}

void CEngineImpl::Connect(CModuleBase* source, int output, CModuleBase* destination, int input,
                          bool shortform) {
  // The destination port is fetched first and then passed to the source's output.
  const ModulePort port = destination->GetInputPort(input);
  source->Connect(output, &port);
  if (shortform) {
    LogPrint("[INFO] engine -- connect module [%s] => [%s]\n", source->GetName(),
             destination->GetName());
  } else {
    LogPrint("[INFO] engine -- connect module [%s:%d] => [%s:%d]\n", source->GetName(), output,
             destination->GetName(), input);
  }
}

void CEngineImpl::ConnectGraph() {
  for (unsigned j = 0; j < play_count_; ++j) {
    PlayChannel& channel = play_channels_[j];
    Connect(&channel.source, 0, &channel.vdj, 0, false);
    Connect(&channel.vdj, 0, &channel.vdec, 0, true);
    Connect(&channel.source, 1, &channel.jitter, 0, false);
    // The jitters feed mixer inputs 0 to play_count_-1 and aux_ takes the next one. Example: with
    // 7 channels, jitters use 0 to 6 and aux uses 7.
    Connect(&channel.jitter, 0, &mix_, static_cast<int>(j), false);
  }
  // This uses channel 0, which CreatePublishChannels guarantees exists.
  PublishChannel& main = publish_channels_[0];
  Connect(&aux_, 0, &mix_, static_cast<int>(play_count_), false);
  // Main path: the mixer renders through proxy 0; the proxy's outputs 0 and 1 feed prep_; prep_
  // output 2 feeds the encoder; encoder output 0 feeds sink input 1. The recorder takes encoder
  // output 1 and proxy output 2.
  Connect(&mix_, 0, main.proxy, 0, true);
  Connect(main.proxy, 1, &prep_, 1, false);
  Connect(main.proxy, 0, &prep_, 0, false);
  Connect(&prep_, 2, main.encoder, 0, false);
  Connect(main.encoder, 1, &recorder_, 0, false);
  Connect(main.proxy, 2, &recorder_, 1, false);
  Connect(main.encoder, 0, &main.sink, 1, false);
  for (unsigned k = 1; k < publish_count_; ++k) {
    PublishChannel& channel = publish_channels_[k];
    // Secondary channels skip prep_ and the mixer, going from their own proxy straight to their
    // encoder and sink.
    if (channel.proxy != nullptr) Connect(channel.proxy, 0, channel.encoder, 0, false);
    Connect(channel.encoder, 0, &channel.sink, 1, false);
  }
  mix_.SetMainEncoder(&enc_);
  enc_.SetAux(&aux_);
  aux_.SetSideInfoSender(main.sink.side_info_sender());
  WireApplicationHooks();
}

int CEngineImpl::OnAudioDelayHint(void* context, double delay) {
  auto* channel = static_cast<PlayChannel*>(context);
  // The delay is scaled by 10000. Example: a hint of 0.12 becomes 1200, passed along with the
  // fixed factor 0.995.
  channel->vdj.SetDelayFigures(0.995, delay * 10000.0);
  LogPrint("jitter -- [DEBUG] vdj-delay: %.0f\n", delay);
  return 0;
}

}  // namespace AVE
