// The SDK's shared library. The exported API of the room, audio-room and AV
// kit layers joins this target as those layers are built; until then the
// library carries the base runtime only.
