// The operations of the engine interface, one line per slot, in slot order.
// Each line is X(slot, result type, name, parameters, kind, value):
//   Work   the engine implements the operation (value unused);
//   Later  an engine operation this build does not carry yet: it returns
//          `value` and does nothing else;
//   Ret    a fixed result `value`, nothing else;
//   Void   does nothing;
//   Pub    0 when the parameter named `value` is a publish channel index
//          (0 <= index < publish channel count), else -1; nothing else;
//   Play   the same against the play channel count.
// Video operations do nothing in this audio build; the reserved slots keep
// the interface's layout.
#ifndef VEXO_COMP_CORE_ENGINE_ENGINE_SLOTS_H_
#define VEXO_COMP_CORE_ENGINE_ENGINE_SLOTS_H_

// clang-format off
#define VEXO_ENGINE_SLOTS(X) \
  X(0, IAudioDataInOutput*, GetIAudioDataInOutput, (int index), Work, ) \
  X(1, int, Init, (), Work, ) \
  X(2, int, SetStreamNotify, (IStreamNotify* notify), Work, ) \
  X(3, int, SetPreviewView, (void* view, int index), Pub, index) \
  X(4, int, SetPreviewViewMode, (int mode, int index), Pub, index) \
  X(5, int, SetPreviewRotation, (int rotation, int index), Pub, index) \
  X(6, int, SetView, (void* view, int index), Ret, 0) \
  X(7, int, SetViewMode, (int mode, int index), Ret, 0) \
  X(8, int, SetViewRotation, (int rotation, int index), Ret, 0) \
  X(9, int, ReservedSlot9, (), Ret, 0) \
  X(10, int, EnableViewMirror, (bool enable, int index), Ret, 0) \
  X(11, int, SetCaptureFrameRotation, (int rotation, int index), Pub, index) \
  X(12, int, SetAppOrientation, (int orientation, int index), Pub, index) \
  X(13, int, SetCapturePipelineScaleMode, (int mode, int index), Pub, index) \
  X(14, int, Start, (int feature), Work, ) \
  X(15, int, Stop, (), Work, ) \
  X(16, int, UpdatePlayDecryptKey, (const unsigned char* key, int bits, int index), Work, ) \
  X(17, int, SetPlayBufferLimit, (int min_ms, int max_ms, int index), Work, ) \
  X(18, int, StartPlay, (const char* url, int index, const char* stream, uint32_t sequence, \
                         const char* name, const unsigned char* key, int key_bits, bool source_flag, \
                         int min_buffer_ms, int max_buffer_ms, const char* params), Work, ) \
  X(19, int, StopPlay, (unsigned int index), Work, ) \
  X(20, int, SetPublishEncryptKey, (const unsigned char* key, int bits, int index), Work, ) \
  X(21, int, StartPublish, (const char* url, const char* stream, void* first, void* second, \
                            int value, bool flag, unsigned int index, const char* params), Work, ) \
  X(22, int, StopPublish, (unsigned int index), Work, ) \
  X(23, int, EnableMic, (bool enable), Work, ) \
  X(24, int, EnableMicDevice, (bool enable), Work, ) \
  X(25, int, EnableSpk, (bool enable), Work, ) \
  X(26, int, SetSpeakerPhoneOn, (bool on), Work, ) \
  X(27, int, SetVideoCodec, (int codec, int index), Pub, index) \
  X(28, int, SetVideoBitrate, (int bitrate, int index), Pub, index) \
  X(29, int, SetVideoFPS, (int fps, int index), Pub, index) \
  X(30, int, SetVideoEncodeResolution, (int width, int height, int index), Pub, index) \
  X(31, int, SetVideoCaptureResolution, (int width, int height, int index), Pub, index) \
  X(32, int, SetFrontCam, (bool front, int index), Pub, index) \
  X(33, int, SetVideoKeyFrameInterval, (int interval, int index), Pub, index) \
  X(34, int, StartPreview, (int index), Pub, index) \
  X(35, int, StopPreview, (int index), Pub, index) \
  X(36, int, EnableTorch, (bool enable, int index), Pub, index) \
  X(37, int, EnableBeautifying, (int feature, int index), Pub, index) \
  X(38, int, SetPolishStep, (float step, int index), Pub, index) \
  X(39, int, SetPolishFactor, (float factor, int index), Pub, index) \
  X(40, int, SetWhitenFactor, (float factor, int index), Pub, index) \
  X(41, int, SetSharpenFactor, (float factor, int index), Pub, index) \
  X(42, int, SetFilter, (int filter, int index), Pub, index) \
  X(43, int, ReservedSlot43, (int value, int index), Pub, index) \
  X(44, int, EnablePreviewMirror, (bool enable, int index), Pub, index) \
  X(45, int, SetWaterMarkImagePath, (const char* path, int index), Pub, index) \
  X(46, int, SetPublishWaterMarkRect, (int left, int top, int right, int bottom, int index), Pub, index) \
  X(47, int, SetPreviewWaterMarkRect, (int left, int top, int right, int bottom, int index), Pub, index) \
  X(48, int, SetPreviewCropRect, (int left, int top, int right, int bottom, int a, int b, int index), Work, ) \
  X(49, int, SetDummyCaptureImagePath, (const char* path, int index), Pub, index) \
  X(50, int, Uninit, (), Work, ) \
  X(51, int, TakeSnapshotPreview, (int index), Pub, index) \
  X(52, int, TakeSnapshotRender, (int index), Play, index) \
  X(53, int, SetVideoDevice, (const char* id, int index), Pub, index) \
  X(54, int, SetAudioDevice, (int kind, const char* id), Work, ) \
  X(55, int, SetAuxCallback, (AuxCallback callback), Work, ) \
  X(56, int, SetAuxCallback2, (CAuxCallback2* callback), Work, ) \
  X(57, int, SetAuxPlayVolume, (int volume), Work, ) \
  X(58, int, SetAuxPublishVolume, (int volume), Work, ) \
  X(59, int, EnableAux, (bool enable), Work, ) \
  X(60, int, SetAudioCaptureShiftOnMix, (int delay_ms), Work, ) \
  X(61, int, SetAudioRecordCallback, (CAudioRecordCallback* callback), Work, ) \
  X(62, int, EnableAudioRecord, (unsigned int mask, int sample_rate, int channels), Work, ) \
  X(63, int, SetAudioDataCallback, (AudioDataCallback callback, void* user_data, int sample_rate, \
                                    int channels), Work, ) \
  X(64, int, SetAudioDeviceLatencyCallback, (CAudioDeviceLatencyCallback* callback), Work, ) \
  X(65, int, MuteLocalBackground, (bool mute), Work, ) \
  X(66, int, EnableCamera, (bool enable, int index), Pub, index) \
  X(67, int, ReservedSlot67, (int a, int b, int c, int index), Pub, index) \
  X(68, int, EnableHardwareCodec, (int flags), Work, ) \
  X(69, int, EnableAEC, (bool enable), Work, ) \
  X(70, int, SetAECMode, (int mode), Work, ) \
  X(71, int, EnableNoiseSuppress, (bool enable), Work, ) \
  X(72, int, SetNoiseSuppressMode, (int mode), Work, ) \
  X(73, int, EnableAGC, (bool enable), Work, ) \
  X(74, int, SetAudioCodecId, (int codec, int channels), Work, ) \
  X(75, int, SetAudioCodec, (int codec, int channels, int index), Work, ) \
  X(76, int, SetCaptureVolume, (int volume), Work, ) \
  X(77, int, SetPlayVolume, (int volume, int index), Work, ) \
  X(78, int, SetAudioBitrate, (int bitrate, int index), Work, ) \
  X(79, int, EnableDTX, (bool enable), Work, ) \
  X(80, int, EnableVAD, (bool enable), Work, ) \
  X(81, int, EnableTransientNS, (bool enable), Work, ) \
  X(82, int, EnableLoopback, (bool enable), Work, ) \
  X(83, int, SetLoopbackVolume, (int volume), Work, ) \
  X(84, int, EnableCaptureStereo, (int value), Work, ) \
  X(85, int, EnableBandwidthEst, (bool enable, int index), Work, ) \
  X(86, int, ReservedSlot86, (int value, int index), Pub, index) \
  X(87, int, ReservedSlot87, (int value, int index), Pub, index) \
  X(88, int, EnableMixEnginePlayout, (bool enable), Work, ) \
  X(89, int, SetMixEnginePlayoutVolume, (int volume), Work, ) \
  X(90, int, MixSysPlayoutWithProperty, (bool enable, int property), Work, ) \
  X(91, int, SetSystemPlayoutVolume, (int volume), Work, ) \
  X(92, int, OnAudioDefaultDevStateChanged, (int state, const char* id, int kind), Work, ) \
  X(93, int, OnAudioDevStateChanged, (int state, const char* id, int kind), Work, ) \
  X(94, float, GetCaptureSoundLevel, (), Work, ) \
  X(95, float, GetRndSoundLevel, (int index), Work, ) \
  X(96, void, GetCaptureSoundLevelWithVAD, (float* level, int* vad_state), Work, ) \
  X(97, void, GetRndSoundLevelWithVAD, (int index, float* level, int* vad_state), Work, ) \
  X(98, void, EnableMicVADStateMonitor, (bool enable, int interval_ms), Work, ) \
  X(99, void, GetMicVADState, (int* state), Work, ) \
  X(100, void, EnableExternalAudioVADStateMonitor, (bool enable, int interval_ms), Work, ) \
  X(101, void, GetExternalAudioVADState, (int* state), Work, ) \
  X(102, int, GetCaptureFreqSpectrum, (float* values, int room, int* count), Work, ) \
  X(103, int, GetFreqSpectrum, (int index, float* values, int room, int* count), Work, ) \
  X(104, int, PauseModule, (int mask), Work, ) \
  X(105, int, ResumeModule, (int mask), Work, ) \
  X(106, int, SetPublishStreamOption, (int value, int index), Work, ) \
  X(107, int, SetMediaSideFlags, (bool start, bool ignored, int index, int packet_type, \
                                  int send_type), Work, ) \
  X(108, int, SendMediaSideInfo, (const unsigned char* data, int length, bool flag, int index), \
    Work, ) \
  X(109, int, SendMediaSideInfoSyncWithCustomVideo, (const unsigned char* data, int length, \
                                                     bool flag, int index), Ret, 0) \
  X(110, int, SetMediaSideCallback, (MediaSideCallback callback), Work, ) \
  X(111, int, SetMediaSideCallback2, (MediaSideCallback2 callback), Work, ) \
  X(112, int, SendMediaSideInfoInnerDirectly, (const unsigned char* data, int length, int index), \
    Work, ) \
  X(113, int, EnableRequestPoster, (bool enable), Work, ) \
  X(114, int, SetVideoEncoderRateControlConfig, (int mode, int quality, int index), Pub, index) \
  X(115, int, SetVideoEncodeMode, (int mode, int index), Pub, index) \
  X(116, int, SetVideoEncoderProfile, (int profile, int index), Pub, index) \
  X(117, int, EnableTrafficControl, (bool enable, int flags, int index), Work, ) \
  X(118, int, ReservedSlot118, (int value), Ret, 0) \
  X(119, int, SetMinVideoBitrateForTrafficControl, (int bitrate, int mode, int index), Ret, 0) \
  X(120, int, EnableViewerTrafficControl, (bool enable, int index), Work, ) \
  X(121, int, SetPlayStreamFocus, (int index), Ret, 0) \
  X(122, int, SetAudioFramesPerPkt, (int frames), Work, ) \
  X(123, int, ActivateAudioPlayStream, (int index, bool active), Work, ) \
  X(124, int, ActivateVideoPlayStream, (int index, bool active, int layer), Work, ) \
  X(125, IMediaPlayer*, GetMediaPlayer, (int type, int index), Work, ) \
  X(126, void, ReleaseMediaPlayer, (int index), Work, ) \
  X(127, IAudioEffectPlayer*, GetAudioEffectPlayer, (), Work, ) \
  X(128, void, ReleaseAudioEffectPlayer, (), Work, ) \
  X(129, int, EnableVirtualStereoAllRound, (bool enable), Work, ) \
  X(130, int, EnablePlayVirtualStereo, (bool enable, int angle, int index), Work, ) \
  X(131, int, EnableVirtualStereo, (bool enable, int angle), Work, ) \
  X(132, int, EnableDynamic3DStereo, (bool enable, int from_angle, int to_angle), Work, ) \
  X(133, int, SetKeyShift, (float semitones), Work, ) \
  X(134, int, SetMicKeyShift, (float semitones, int mode), Work, ) \
  X(135, int, SetPitchCorrect, (bool enable, int mode, int tonality), Work, ) \
  X(136, int, SetAudioEqualizerGain, (float gain, int band), Work, ) \
  X(137, int, EnableReverb, (bool enable, int mode), Work, ) \
  X(138, int, SetReverbParam, (float room_size, float dry_wet_ratio), Work, ) \
  X(139, int, SetReverbConfig, (const ReverbConfig* config), Work, ) \
  X(140, int, GetReverbParam, (ReverbConfig* out), Work, ) \
  X(141, int, SetAdvancedReverbConfig, (bool enable, const AdvancedReverbConfig* config), Work, ) \
  X(142, int, GetReverbConfig, (AdvancedReverbConfig* out), Work, ) \
  X(143, int, SetReverbEchoConfig, (const ReverbEchoConfig* config), Work, ) \
  X(144, int, SetMuxerCallback, (CMuxerCallback* callback), Work, ) \
  X(145, int, SetMuxerPathCallback, (MuxerPathCallback callback), Work, ) \
  X(146, int, StartMuxer, (int stream_flags, int type, const char* path, int index, int length, \
                          const void* data), Work, ) \
  X(147, int, StopMuxer, (int index), Work, ) \
  X(148, int, GetMuxerStatus, (MuxerStatus* out, int index), Work, ) \
  X(149, int, ReservedSlot149, (int value, int index), Pub, index) \
  X(150, int, ReservedSlot150, (int a, int b, int index), Pub, index) \
  X(151, int, ReservedSlot151, (int a, int b, int index), Pub, index) \
  X(152, int, ReservedSlot152, (int value, int index), Pub, index) \
  X(153, int, ReservedSlot153, (int a, int b, int index), Pub, index) \
  X(154, int, ReservedSlot154, (int a, int b, int index), Pub, index) \
  X(155, int, ReservedSlot155, (int value, int index), Pub, index) \
  X(156, int, ReservedSlot156, (int value, int index), Pub, index) \
  X(157, float, ReservedSlot157, (int value), Ret, 1.0f) \
  X(158, bool, ReservedSlot158, (int value), Ret, false) \
  X(159, int, ReservedSlot159, (int value), Ret, -1) \
  X(160, int, SetVideoMirrorMode, (int mode, int index), Ret, -1) \
  X(161, int, SetVolumesMixedPlayStreamCallback, (VolumesCallback callback), Work, ) \
  X(162, IAudioDataInOutput*, GetAudioCaptureForAuxiliaryPublishChannel, (), Work, ) \
  X(163, int, ReservedSlot163, (int value), Ret, -1) \
  X(164, int, ReservedSlot164, (int value), Ret, -1) \
  X(165, int, CheckPublishState, (PublishStatistics* out, int index), Work, ) \
  X(166, int, CheckPlayState, (PlayStatistics* out, int index), Work, ) \
  X(167, int, TraceInterruptionInvokeTask, (const InvokeTask* task), Work, ) \
  X(168, void, ReservedSlot168, (int value), Void, ) \
  X(169, void, ReservedSlot169, (int value), Void, ) \
  X(170, int, SetDecodedFrameHook, (IDecodedFrameHook* hook), Work, ) \
  X(171, int, MuteMic, (bool mute), Work, ) \
  X(172, int, MuteVideoPublish, (bool mute, int index), Ret, 0) \
  X(173, int, MuteAudioPublish, (bool mute, int index, int option), Work, ) \
  X(174, void, SetChannelExtraParam, (const char* param, int index), Void, ) \
  X(175, int, GetChannelExtraParam, (const char* param, int index), Ret, 0) \
  X(176, int, SetPreviewViewBackgroundColor, (int color, int index), Pub, index) \
  X(177, int, SetViewBackgroundColor, (int color, int index), Ret, 0) \
  X(178, int, SetAudioPrepCallback, (AudioProcessCallback callback, const ProcessFormat* format), \
    Work, ) \
  X(179, int, SetAudioPrepAfterLoopbackCallback, (AudioProcessCallback callback, \
                                                  const ProcessFormat* format), Work, ) \
  X(180, int, SetAudioPostpCallback, (AudioPostProcessCallback callback, \
                                      const ProcessFormat* format, const ProcessFormat* second), \
    Work, ) \
  X(181, int, EnableAudioPostp, (bool enable, int index), Work, ) \
  X(182, void, ReservedSlot182, (int value), Void, ) \
  X(183, void, ReservedSlot183, (int value), Void, ) \
  X(184, INetworkProbe*, GetNetworkProbe, (), Work, ) \
  X(185, int, DestroyNetworkProbe, (INetworkProbe* probe), Work, ) \
  X(186, INetworkConnectivityProbe*, GetNetworkConnectivityProbe, (), Work, ) \
  X(187, int, RequireHardwareEncoder, (bool require, int index), Pub, index) \
  X(188, int, RequireHardwareDecoder, (bool require, int index), Play, index) \
  X(189, int, GetVideoCodecCapabilityList, (const void** list, int* count, bool encoder), \
    Work, ) \
  X(190, int, StartPlayNetQualityInvestigator, (int a, int b, int c, int index), Work, ) \
  X(191, int, StopPlayNetQualityInvestigator, (int index, int a, int b), Work, ) \
  X(192, int, StartPublishNetQualityInvestigator, (int a, int b, int c, int index), Work, ) \
  X(193, int, StopPublishNetQualityInvestigator, (int index, int a, int b), Work, ) \
  X(194, int, SetAudioMixMode, (int mode, const int* inputs, int count), Work, ) \
  X(195, int, GetFreeThroughput, (), Work, ) \
  X(196, int, ReservedSlot196, (int value, int index), Pub, index) \
  X(197, void, SetVideoSource, (void* source, int index), Void, ) \
  X(198, int, QueryAudioDevice, (), Work, ) \
  X(199, int, SetAudioDeviceMode, (int mode), Work, ) \
  X(200, void, ReservedSlot200, (int value), Void, ) \
  X(201, int, SetPublishTimeOffset, (int64_t offset, int index), Work, ) \
  X(202, int, ReservedSlot202, (int value), Ret, 0) \
  X(203, int, ReservedSlot203, (int value), Ret, 0) \
  X(204, int, ReservedSlot204, (int value), Ret, 0) \
  X(205, int, EnableSpatializer, (int flags), Work, ) \
  X(206, int, UpdateSelfPosition, (const float* position, const float* axes), Work, ) \
  X(207, int, UpdatePosition, (int index, const float* position), Work, ) \
  X(208, int, UpdateAudioRange, (float range), Work, ) \
  X(209, int, SendPublishUserData, (const unsigned char* data, int length, int index), Work, ) \
  X(210, int, SetRealtimeSequentialDataCallback, (SequentialDataCallback callback), Work, ) \
  X(211, int, SetStreamAlignmentProperty, (int value, int index, int option), Work, ) \
  X(212, bool, IsVideoEncoderSupported, (int codec), Ret, false) \
  X(213, bool, ReservedSlot213, (int value), Ret, false) \
  X(214, void, GetCurrentAudioDevice, (int kind, char** out), Work, ) \
  X(215, int, SetEventFlag, (int event, int index, bool enable), Work, ) \
  X(216, int, SetPlayStreamsAlignmentProperty, (bool enable), Work, ) \
  X(217, int, EnableUltraLowLatency, (bool enable), Work, )
// clang-format on

#endif  // VEXO_COMP_CORE_ENGINE_ENGINE_SLOTS_H_
