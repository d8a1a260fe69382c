/*
 * Serialises small ONNX models by hand, without the protobuf library, and writes them to disk for
 * tests to load. The put functions append single protobuf fields to a string; tensor, node and
 * value info builders use them to form inner messages, which become length-prefixed fields of the
 * graph and then of the model. A message must therefore be complete before it is put into its
 * parent. Stem gains end up as constant tensors in the graph, and stand_in_value computes the same
 * formula in plain C++, so a change to one must be made in the other.
 */
#include "onnx_stand_in.hpp"

#include <bit>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace kv::test {
namespace {

// Protobuf wire format: each field is a key (number << 3 | wire type) and a
// varint, or a length and bytes.
void put_varint(std::string& out, std::uint64_t v) {
    // Seven bits go out per byte, lowest first, with the top bit set while more follow: 300
    // becomes AC 02. Zero skips the loop and still writes its one byte.
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}
// Wire type 0 is the varint, so the shifted field number is already the whole key.
void put_int(std::string& out, int field, std::int64_t v) {
    put_varint(out, static_cast<std::uint64_t>(field) << 3);
    // A negative value wraps to a large unsigned one and takes ten bytes, which is how protobuf
    // encodes a negative int64.
    put_varint(out, static_cast<std::uint64_t>(v));
}
// Wire type 2 serves strings, raw data and nested messages alike; field 1 gets the key byte 0A.
void put_bytes(std::string& out, int field, const std::string& bytes) {
    put_varint(out, (static_cast<std::uint64_t>(field) << 3) | 2);
    put_varint(out, bytes.size());
    out += bytes;
}

// Element type codes of ONNX tensors, used for the constants, the value infos and the Cast target.
constexpr int kFloat = 1;
constexpr int kInt64 = 7;

// Empty `dims` make a scalar. The caller must pass as many values as the dims multiply to; nothing
// here compares them.
std::string tensor_int64(const std::string& name, const std::vector<std::int64_t>& dims,
                         const std::vector<std::int64_t>& values) {
    std::string t;
    for (auto d : dims) put_int(t, 1, d);
    put_int(t, 2, kInt64);
    put_bytes(t, 8, name);
    std::string raw(values.size() * 8, '\0');
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto u = static_cast<std::uint64_t>(values[i]);
        // Shifting writes the low byte first whatever the host's byte order, as ONNX raw data
        // requires.
        for (int b = 0; b < 8; ++b) raw[i * 8 + b] = static_cast<char>(u >> (8 * b));
    }
    put_bytes(t, 9, raw);
    return t;
}

std::string tensor_float(const std::string& name, const std::vector<std::int64_t>& dims,
                         const std::vector<float>& values) {
    std::string t;
    for (auto d : dims) put_int(t, 1, d);
    put_int(t, 2, kFloat);
    put_bytes(t, 8, name);
    std::string raw(values.size() * 4, '\0');
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The bit pattern is kept, not the numeric value: 1.0F is 3F800000 and is stored as 00 00
        // 80 3F.
        const auto u = std::bit_cast<std::uint32_t>(values[i]);
        for (int b = 0; b < 4; ++b) raw[i * 4 + b] = static_cast<char>(u >> (8 * b));
    }
    put_bytes(t, 9, raw);
    return t;
}

// Inputs are positional in ONNX, so their order here is the operator's argument order.
// `attributes` must already be wrapped as node fields, as int_attribute returns them, because they
// are appended unchanged.
std::string node(const std::string& op, const std::vector<std::string>& inputs, const std::string& output,
                 const std::string& attributes = {}) {
    std::string n;
    for (const auto& i : inputs) put_bytes(n, 1, i);
    put_bytes(n, 2, output);
    put_bytes(n, 3, output + "_node");
    put_bytes(n, 4, op);
    if (!attributes.empty()) n += attributes;
    return n;
}

std::string int_attribute(const std::string& name, std::int64_t value) {
    std::string a;
    put_bytes(a, 1, name);
    put_int(a, 3, value);
    put_int(a, 20, 2);  // INT
    std::string wrapped;
    // Wrapped here as the node's attribute field, so node() can append the result as it is.
    put_bytes(wrapped, 5, a);
    return wrapped;
}

// A float tensor's value info; `dims` empty: the shape is left unknown.
std::string value_info(const std::string& name, const std::vector<std::string>& dims) {
    std::string tensor;
    put_int(tensor, 1, kFloat);
    if (!dims.empty()) {
        std::string shape;
        for (const auto& d : dims) {
            std::string dim;
            // A leading digit makes a fixed size, anything else a symbolic one: "2" is stored as
            // the number 2, "P" as a name that leaves the size open.
            if (!d.empty() && (d[0] >= '0' && d[0] <= '9')) {
                put_int(dim, 1, std::stoll(d));
            } else {
                put_bytes(dim, 2, d);
            }
            put_bytes(shape, 1, dim);
        }
        put_bytes(tensor, 2, shape);
    }
    std::string type;
    put_bytes(type, 1, tensor);
    std::string info;
    put_bytes(info, 1, name);
    put_bytes(info, 2, type);
    return info;
}

}  // namespace

std::vector<StandInStem> four_stand_in_stems() {
    return {
        StandInStem{{1, 1}, {0, 0}, {0, 0}},
        StandInStem{{0.5F, 0.5F}, {0.25F, 0.25F}, {0, 0}},
        StandInStem{{0, 0}, {1, 1}, {0, 0}},
        StandInStem{{0, 0}, {0, 0}, {1, -1}},
    };
}

std::vector<StandInStem> six_stand_in_stems() {
    auto s = four_stand_in_stems();
    s.push_back(StandInStem{{-1, -1}, {0, 0}, {0, 0}});
    s.push_back(StandInStem{{0, 0}, {0, 0}, {0.5F, 0.5F}});
    return s;
}

StandInModel stand_in_model(std::vector<StandInStem> stems) {
    StandInModel m;
    m.stems = std::move(stems);
    return m;
}

double stand_in_value(const StandInStem& stem, int ch, double own, double other, std::uint64_t p,
                      std::uint64_t segment_length) {
    // Computed in double while the graph works in float, so results may differ by rounding. For
    // gains 0.5 and 0.25, own 0.2 and other 0.4 give 0.1 + 0.1 = 0.2. The ramp ends at (P − 1)/P,
    // short of 1; `segment_length` must not be zero.
    return static_cast<double>(stem.a[ch]) * own + static_cast<double>(stem.b[ch]) * other +
           static_cast<double>(stem.c[ch]) * static_cast<double>(p) / static_cast<double>(segment_length);
}

std::string stand_in_model_bytes(const StandInModel& model) {
    const auto u = static_cast<std::int64_t>(model.stems.size());
    std::vector<float> a, b, c;
    for (const auto& s : model.stems) {
        // Stem first, then channel: the row-major order of the [1, U, 2, 1] gain tensors below.
        for (int ch = 0; ch < 2; ++ch) {
            a.push_back(s.a[ch]);
            b.push_back(s.b[ch]);
            c.push_back(s.c[ch]);
        }
    }
    const std::string& in = model.input_name;
    std::string graph;
    // Nodes must follow the nodes whose outputs they use. Gathering channels 1, 0 along axis 1
    // swaps the two channels.
    put_bytes(graph, 1, node("Gather", {in, "swap_index"}, "swapped", int_attribute("axis", 1)));
    // The new axis turns [1, 2, P] into [1, 1, 2, P], which broadcasts against gains of [1, U, 2,
    // 1] to give all stems at once.
    put_bytes(graph, 1, node("Unsqueeze", {in, "axis_one"}, "mix4"));
    put_bytes(graph, 1, node("Unsqueeze", {"swapped", "axis_one"}, "swapped4"));
    // Reads P from the input at run time and builds 0, 1/P, 2/P and so on. The Cast is needed
    // because Shape yields int64, while Range wants its three arguments of one type and the
    // division must be fractional.
    put_bytes(graph, 1, node("Shape", {in}, "in_shape"));
    put_bytes(graph, 1, node("Gather", {"in_shape", "length_index"}, "length", int_attribute("axis", 0)));
    put_bytes(graph, 1, node("Cast", {"length"}, "length_f", int_attribute("to", kFloat)));
    put_bytes(graph, 1, node("Range", {"zero", "length_f", "one"}, "positions"));
    put_bytes(graph, 1, node("Div", {"positions", "length_f"}, "ramp"));
    put_bytes(graph, 1, node("Mul", {"gain_a", "mix4"}, "own"));
    put_bytes(graph, 1, node("Mul", {"gain_b", "swapped4"}, "other"));
    put_bytes(graph, 1, node("Mul", {"gain_c", "ramp"}, "ramped"));
    put_bytes(graph, 1, node("Add", {"own", "other"}, "sum"));
    put_bytes(graph, 1, node("Add", {"sum", "ramped"}, model.output_name));
    put_bytes(graph, 2, "stand_in");
    put_bytes(graph, 5, tensor_int64("swap_index", {2}, {1, 0}));
    put_bytes(graph, 5, tensor_int64("axis_one", {1}, {1}));
    // Without dims this is a scalar, so Gather drops the axis and yields the scalar that Range
    // needs as its limit.
    put_bytes(graph, 5, tensor_int64("length_index", {}, {2}));
    put_bytes(graph, 5, tensor_float("zero", {}, {0.0F}));
    put_bytes(graph, 5, tensor_float("one", {}, {1.0F}));
    put_bytes(graph, 5, tensor_float("gain_a", {1, u, 2, 1}, a));
    put_bytes(graph, 5, tensor_float("gain_b", {1, u, 2, 1}, b));
    put_bytes(graph, 5, tensor_float("gain_c", {1, u, 2, 1}, c));
    const std::string length = model.fixed_length ? std::to_string(*model.fixed_length) : std::string("P");
    put_bytes(graph, 11, value_info(in, {"1", "2", length}));
    put_bytes(graph, 12, value_info(model.output_name, {}));

    std::string opset;
    put_bytes(opset, 1, "");
    // Opset 13 is the first in which Unsqueeze takes its axes as an input, as the nodes above do.
    put_int(opset, 2, 13);
    std::string m;
    put_int(m, 1, 8);  // IR version
    put_bytes(m, 2, "kv-tests");
    put_bytes(m, 7, graph);
    put_bytes(m, 8, opset);
    return m;
}

namespace {

std::string model_bytes(const std::string& graph) {
    std::string opset;
    put_bytes(opset, 1, "");
    put_int(opset, 2, 13);
    std::string m;
    put_int(m, 1, 8);  // IR version
    put_bytes(m, 2, "kv-tests");
    put_bytes(m, 7, graph);
    put_bytes(m, 8, opset);
    return m;
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    // The stream would not create missing directories itself. An existing file is replaced.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("could not write " + path.string());
}

}  // namespace

void write_stand_in_model(const std::filesystem::path& path, const StandInModel& model) {
    write_bytes(path, stand_in_model_bytes(model));
}

std::string spectrogram_stand_in_bytes(float gain) {
    std::string graph;
    // The scalar gain broadcasts over the whole input, so one node is enough and the output keeps
    // the input's shape.
    put_bytes(graph, 1, node("Mul", {"input", "gain"}, "output"));
    put_bytes(graph, 2, "spectrogram_stand_in");
    put_bytes(graph, 5, tensor_float("gain", {}, {gain}));
    put_bytes(graph, 11, value_info("input", {"1", "4", "F", "T"}));
    put_bytes(graph, 12, value_info("output", {}));
    return model_bytes(graph);
}

void write_spectrogram_stand_in(const std::filesystem::path& path, float gain) {
    write_bytes(path, spectrogram_stand_in_bytes(gain));
}

}  // namespace kv::test
