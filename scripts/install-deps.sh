#!/usr/bin/env bash
# Installs every system package the build, the tests, the benchmarks and the
# sample program need. Safe to run again: apt-get skips what is present.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config git mold
  # fuzzing: clang 14 with libFuzzer and the sanitizer runtimes, symbolizer
  clang-14 libclang-rt-14-dev llvm-14
  # the Debian package of the SDK (cpack -G DEB reads dependencies with dpkg-shlibdeps)
  dpkg-dev
  # test and benchmark frameworks (Asio is the benchmarks' reference only)
  libgtest-dev libgmock-dev libbenchmark-dev libasio-dev
  # logging
  libfmt-dev libspdlog-dev
  # files, JSON, crypto, certificates, HTTP, checksums
  rapidjson-dev libssl-dev openssl zlib1g-dev libminizip-dev
  libcurl4-openssl-dev ca-certificates libxxhash-dev
  # protobuf lite runtime and the schema compiler
  libprotobuf-dev protobuf-compiler
  # QUIC client on ngtcp2 + GnuTLS, its worker loop, and the reference peers
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev gnutls-bin
  libevent-dev ngtcp2-server ngtcp2-client
  # network namespaces and drop rules used by socket tests
  iproute2 iptables iputils-ping procps
  # the system resolver's server in the local resolver's tests and bench
  dnsmasq-base
  # network time and traceroute: chronyd as the real NTP server of the tests
  # and the anchor of the bench, Debian's traceroute as the route's anchor
  chrony traceroute
  # real peers of the engine's HTTP-FLV client tests and benches: nginx
  # serving FLV files made by ffmpeg, read back by ffprobe; its echo module
  # answers the HTTP client's tests with the request body
  nginx libnginx-mod-http-echo ffmpeg
  # the HTTP detection bench's anchor: the curl command line on the same nginx
  curl
  # audio backend (libpulse) and the sound server its tests start
  libpulse-dev pulseaudio pulseaudio-utils
  # resampling of the audio pipeline and devices
  libspeexdsp-dev
  # the media library's log level, set by the engine object
  libavutil-dev
  # the engine's FFT work object: webrtc-audio-processing's real FFT
  # routines and FFTW3's complex transform; kissfft is the bench's anchor
  libwebrtc-audio-processing-dev libkissfft-dev libfftw3-dev
  # benchmark anchors: GStreamer's RTP buffer API (avertp packet formats),
  # Jerasure and ISA-L (FEC group code)
  libgstreamer-plugins-base1.0-dev libjerasure-dev libisal-dev
  # the network probe bench's anchor: iperf3 sending UDP at the probe's rates
  iperf3
  # the packet encryption tests' independent model of the enciphered layout
  python3 python3-cryptography python3-xxhash
  # the independent level reading that the tests' audio measures are checked against
  sox
  # speech for the voice stage and time-stretch tests; SoundTouch is the
  # voice and jitter stretch benches' anchor (speexdsp, above, the jitter
  # bench's)
  espeak-ng libsoundtouch-dev
  # audio codecs: Opus, AAC (the media library's native coder), MP3 (LAME and
  # its decoder)
  libopus-dev libavcodec-dev libmp3lame-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
