// The sampler's peer: FluidSynth playing the same looped 10 s sample (mono
// or stereo) as 64 simultaneous notes, offline at 48 kHz with its highest
// interpolation order unless asked, reverb and chorus off. The sample goes
// to it as a small SoundFont 2 bank written here (one zone for a mono
// sample, a left and a right zone for a stereo one, 16-bit, the same loop,
// tuned to the benchmark's ratio), so both sides read the same material.
// Each note has its own MIDI channel: FluidSynth ends a sounding note when
// the same key starts again on its channel.
//
// Each of its voices reads one channel and runs a low-pass filter that its
// API cannot switch off (the bank's default cutoff, 13500 cents = 19,912 Hz,
// lowered a little by the default velocity modulator, at Q 0.707): a
// stereo note is two such voices.
#pragma once

#include <fluidsynth.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kv::bench {

class Sf2Writer {
 public:
  std::vector<std::uint8_t> bytes;

  void u8(std::uint8_t v) { bytes.push_back(v); }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v & 0xFFU));
    u8(static_cast<std::uint8_t>(v >> 8U));
  }
  void i16(std::int16_t v) { u16(static_cast<std::uint16_t>(v)); }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v & 0xFFFFU));
    u16(static_cast<std::uint16_t>(v >> 16U));
  }
  void tag(const char* t) {
    for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(t[i]));
  }
  void name20(const char* n) {
    std::size_t i = 0;
    for (; n[i] != '\0' && i < 20; ++i) u8(static_cast<std::uint8_t>(n[i]));
    for (; i < 20; ++i) u8(0);
  }
  // Opens a chunk; returns where its size goes.
  std::size_t open(const char* id) {
    tag(id);
    const std::size_t at = bytes.size();
    u32(0);
    return at;
  }
  void close(std::size_t at) {
    if ((bytes.size() - at) % 2 != 0) u8(0);
    const auto size = static_cast<std::uint32_t>(bytes.size() - at - 4);
    for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (8 * i));
  }
};

// One preset (bank 0, program 0) with one instrument of a zone per channel
// (`channels` 1 or 2; a stereo pair panned hard apart), each looping
// [loop_start, loop_end) of its channel continuously, tuned by `cents`.
inline std::vector<std::uint8_t> loop_sf2(const std::vector<float>& interleaved, std::uint32_t channels,
                                          std::uint32_t loop_start, std::uint32_t loop_end, int cents) {
  const auto frames = static_cast<std::uint32_t>(interleaved.size() / channels);
  constexpr std::uint32_t kGap = 46;  // zero points after every sample
  Sf2Writer w;
  const std::size_t riff = w.open("RIFF");
  w.tag("sfbk");
  const std::size_t info = w.open("LIST");
  w.tag("INFO");
  std::size_t c = w.open("ifil");
  w.u16(2);
  w.u16(1);
  w.close(c);
  c = w.open("isng");
  for (char ch : std::string("EMU8000")) w.u8(static_cast<std::uint8_t>(ch));
  w.u8(0);
  w.close(c);
  c = w.open("INAM");
  for (char ch : std::string("bench")) w.u8(static_cast<std::uint8_t>(ch));
  w.u8(0);
  w.close(c);
  w.close(info);

  const std::size_t sdta = w.open("LIST");
  w.tag("sdta");
  c = w.open("smpl");
  for (std::uint32_t ch = 0; ch < channels; ++ch) {
    for (std::uint32_t f = 0; f < frames; ++f) {
      const float v = std::clamp(interleaved[channels * f + ch], -1.0F, 1.0F);
      w.i16(static_cast<std::int16_t>(std::lround(v * 32767.0F)));
    }
    for (std::uint32_t g = 0; g < kGap; ++g) w.i16(0);
  }
  w.close(c);
  w.close(sdta);

  const std::size_t pdta = w.open("LIST");
  w.tag("pdta");
  c = w.open("phdr");
  w.name20("bench");
  w.u16(0);  // preset
  w.u16(0);  // bank
  w.u16(0);  // first bag
  w.u32(0);
  w.u32(0);
  w.u32(0);
  w.name20("EOP");
  w.u16(0);
  w.u16(0);
  w.u16(1);
  w.u32(0);
  w.u32(0);
  w.u32(0);
  w.close(c);
  c = w.open("pbag");
  w.u16(0);
  w.u16(0);
  w.u16(1);
  w.u16(0);
  w.close(c);
  c = w.open("pmod");
  for (int i = 0; i < 10; ++i) w.u8(0);
  w.close(c);
  c = w.open("pgen");
  w.u16(41);  // instrument
  w.u16(0);
  w.u32(0);
  w.close(c);
  c = w.open("inst");
  w.name20("bench");
  w.u16(0);
  w.name20("EOI");
  w.u16(static_cast<std::uint16_t>(channels));
  w.close(c);
  c = w.open("ibag");
  // Five generators a zone, then the terminal bag.
  for (std::uint32_t zone = 0; zone <= channels; ++zone) {
    w.u16(static_cast<std::uint16_t>(5 * zone));
    w.u16(0);
  }
  w.close(c);
  c = w.open("imod");
  for (int i = 0; i < 10; ++i) w.u8(0);
  w.close(c);
  c = w.open("igen");
  for (std::uint16_t zone = 0; zone < channels; ++zone) {
    w.u16(17);  // pan, 0.1 % steps
    w.i16(channels == 1 ? 0 : zone == 0 ? -500 : 500);
    w.u16(51);  // coarse tune
    w.i16(static_cast<std::int16_t>(cents / 100));
    w.u16(52);  // fine tune
    w.i16(static_cast<std::int16_t>(cents % 100));
    w.u16(54);  // sample modes: loop continuously
    w.u16(1);
    w.u16(53);  // sample
    w.u16(zone);
  }
  w.u32(0);
  w.close(c);
  c = w.open("shdr");
  for (std::uint32_t ch = 0; ch < channels; ++ch) {
    const std::uint32_t base = ch * (frames + kGap);
    w.name20(channels == 1 ? "mono" : ch == 0 ? "left" : "right");
    w.u32(base);
    w.u32(base + frames);
    w.u32(base + loop_start);
    w.u32(base + loop_end);
    w.u32(48000);
    w.u8(60);
    w.u8(0);
    if (channels == 1) {
      w.u16(0);  // no link
      w.u16(1);  // mono
    } else {
      w.u16(static_cast<std::uint16_t>(1 - ch));  // the other side
      w.u16(ch == 0 ? 4 : 2);                      // left, right
    }
  }
  w.name20("EOS");
  for (int i = 0; i < 26; ++i) w.u8(0);
  w.close(c);
  w.close(pdta);
  w.close(riff);
  return w.bytes;
}

// A synth playing 64 notes (velocity 100) of the bank of `interleaved`
// (`channels` 1 or 2) at `ratio`, ready to render, with the interpolation
// `interp` (its highest, 7 points, unless asked).
struct FluidPeer {
  fluid_settings_t* settings = nullptr;
  fluid_synth_t* synth = nullptr;
  std::string path;

  FluidPeer(const std::vector<float>& interleaved, std::uint32_t channels, std::uint32_t loop_start,
            std::uint32_t loop_end, double ratio, int interp = FLUID_INTERP_HIGHEST) {
    const char* tmp = std::getenv("TMPDIR");
    path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kv-bench-sampler-peer.sf2";
    const auto cents = static_cast<int>(std::lround(1200.0 * std::log2(ratio)));
    const std::vector<std::uint8_t> bank = loop_sf2(interleaved, channels, loop_start, loop_end, cents);
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fwrite(bank.data(), 1, bank.size(), f);
      std::fclose(f);
    }
    fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
    fluid_set_log_function(FLUID_INFO, nullptr, nullptr);
    fluid_set_log_function(FLUID_DBG, nullptr, nullptr);
    settings = new_fluid_settings();
    fluid_settings_setnum(settings, "synth.sample-rate", 48000.0);
    fluid_settings_setint(settings, "synth.polyphony", 256);
    fluid_settings_setint(settings, "synth.midi-channels", 64);
    fluid_settings_setint(settings, "synth.reverb.active", 0);
    fluid_settings_setint(settings, "synth.chorus.active", 0);
    fluid_settings_setint(settings, "synth.cpu-cores", 1);
    synth = new_fluid_synth(settings);
    const int id = fluid_synth_sfload(synth, path.c_str(), 1);
    std::remove(path.c_str());
    if (id == FLUID_FAILED) return;
    fluid_synth_set_interp_method(synth, -1, interp);
    for (int ch = 0; ch < 64; ++ch) {
      fluid_synth_program_select(synth, ch, id, 0, 0);
      fluid_synth_noteon(synth, ch, 60, 100);
    }
  }
  FluidPeer(const FluidPeer&) = delete;
  FluidPeer& operator=(const FluidPeer&) = delete;
  ~FluidPeer() {
    if (synth != nullptr) delete_fluid_synth(synth);
    if (settings != nullptr) delete_fluid_settings(settings);
  }
  [[nodiscard]] int voices() const { return synth != nullptr ? fluid_synth_get_active_voice_count(synth) : 0; }
};

}  // namespace kv::bench
