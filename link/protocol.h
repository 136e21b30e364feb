#pragma once
// The RFCOMM link protocol, both directions. The link is a reliable byte stream; message boundaries are
// not preserved. Every text is ASCII without a terminating zero.
//
// Phone to computer:
//   handshake        8 bytes  "KRV1TXT!" (text), "KRV1FUN!" (function) or "KRV1MIC!" (microphone)
//   text request     4 + L    L as unsigned 32-bit big-endian, 1 <= L <= 16384, then L bytes of UTF-8
//                             without a zero byte; nothing may follow it
//   function request 1 byte   n, 1 <= n <= 20: how many times to press Fn
//   PCM frame        644      "PCM!" then 320 signed 16-bit little-endian samples, mono, 16 kHz (20 ms)
// Computer to phone:
//   "KRV1INP!" after a text or function handshake      "KRV1RDY!" after a microphone handshake
//   "KRV1PST!" text is on the clipboard                 "KRV1OK!!" Fn presses started
//   "KRV1AX!!" not permitted to post key events; the user has been asked
//   0x06       acknowledge byte, after every 10th of the phone's buffers played
// A handshake or request that breaks the rules gets no reply: the channel is closed.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace korvane::link {

using Message = std::array<std::uint8_t, 8>;

constexpr Message MessageOf(const char (&text)[9]) {
  Message m{};
  for (std::size_t i = 0; i < 8; ++i) m[i] = static_cast<std::uint8_t>(text[i]);
  return m;
}

// Constant storage for the life of the process: writes read these after the call has returned.
inline constexpr Message kHandshakeText = MessageOf("KRV1TXT!");
inline constexpr Message kHandshakeFunction = MessageOf("KRV1FUN!");
inline constexpr Message kHandshakeMicrophone = MessageOf("KRV1MIC!");
inline constexpr Message kReplyInput = MessageOf("KRV1INP!");
inline constexpr Message kReplyReady = MessageOf("KRV1RDY!");
inline constexpr Message kReplyPasted = MessageOf("KRV1PST!");
inline constexpr Message kReplyOk = MessageOf("KRV1OK!!");
inline constexpr Message kReplyAccess = MessageOf("KRV1AX!!");
inline constexpr std::uint8_t kAcknowledge = 0x06;
inline constexpr std::array<std::uint8_t, 4> kFrameTag = {0x50, 0x43, 0x4D, 0x21};  // "PCM!"

inline constexpr std::size_t kHandshakeLength = 8;
inline constexpr std::size_t kReplyLength = 8;
inline constexpr std::uint32_t kMaxTextLength = 16384;
inline constexpr int kMaxPresses = 20;
inline constexpr std::size_t kFrameSamples = 320;
inline constexpr std::size_t kFramePayload = 640;
inline constexpr std::size_t kFrameLength = 644;
inline constexpr int kAcknowledgeEvery = 10;

inline constexpr std::chrono::milliseconds kFirstDeadline{5000};
inline constexpr std::chrono::milliseconds kDeadlineAfterData{4000};

// Progress of a text or function request.
inline constexpr std::int32_t RequestNone = 0;
inline constexpr std::int32_t RequestText = 1;
inline constexpr std::int32_t RequestFunction = 2;
inline constexpr std::int32_t RequestAnswered = 3;

}  // namespace korvane::link
