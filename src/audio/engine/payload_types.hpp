// Names of the records that engine commands carry and that the audio thread
// retires, declared here only by name: each is defined by the subsystem that
// builds and uses it (folder in the comment). Commands and retired objects
// hold them through Owned<T> or std::shared_ptr, which need no definition.
#pragma once

namespace kv::core {
struct TempoMap;  // core/tempo
}  // namespace kv::core

namespace kv::dsp {
struct MonitorProcessor;  // dsp: the monitor-path (room-correction) processor
struct HarmonyMap;        // dsp/harm: the harmonizers' beat-indexed key map
struct QrEngine;          // dsp/qrhythm: one quantum-rhythm effect's whole state
}  // namespace kv::dsp

namespace kv::synth {
struct HyperEngine;  // synth: one track's synth-engine instrument
}  // namespace kv::synth

namespace kv::orchestra {
struct OrchestraRack;  // orchestra: one track's orchestra instrument
}  // namespace kv::orchestra

namespace kv::plugins {
struct PluginInsert;       // a hosted insert instance
struct PluginInstrument;   // a hosted instrument instance
struct PluginHostCommand;  // one request to the plug-in host thread
}  // namespace kv::plugins

namespace kv::audio {

struct NoteSchedule;          // mixer: transport note events
struct ControllerSchedule;    // mixer: transport controller events
struct DrumSchedule;          // mixer: scheduled drum hits
struct ClipPlayerList;        // mixer: installed audio clip players
struct AuditionRequest;       // engine: audition player request
struct DecodedAudio;          // mixer: a decoded audio asset
struct MixerTopology;         // mixer: strips and routing
using HarmonyMap = dsp::HarmonyMap;  // shared read-only by every chain's harmonizer
struct NoteDispatchTable;     // mixer: note/controller dispatch lookup
struct SamplerInstrument;     // instruments
struct SamplerPatchData;      // instruments: a sampler's patch data
using HyperEngine = synth::HyperEngine;  // synth: synth-engine instrument
using OrchestraRack = orchestra::OrchestraRack;  // orchestra: orchestra instrument
struct FxChain;               // fxchain
struct EqKernelDesign;        // fxchain: an EQ linear-phase kernel designed off the audio thread
struct InsertLayout;          // fxchain: plug-in insert layout
struct PedalBoard;            // fxchain: guitar pedal board
struct PedalBoardUpdate;      // fxchain: in-place pedal-board settings
using QrEngine = dsp::QrEngine;  // a track chain's quantum-rhythm engine
struct CabinetIr;             // fxchain: cabinet impulse response
struct AmpModel;              // fxchain: amplifier model
struct GuardHandle;           // plugins: audio side of a guarded instrument
struct PhaseAnalyzerTap;      // taps
struct VizTap;                // taps
struct AnalysisTap;           // taps: bass, harm and harmonizer-pedal taps
struct MonitorRouteList;      // engine: input-monitoring routes
struct MeasurementIo;         // engine: the audio side's reference to a measurement run
struct LoopStartValues;       // engine: the lanes' values held for the next loop wrap

}  // namespace kv::audio
