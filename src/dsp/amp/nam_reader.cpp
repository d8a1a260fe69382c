/*
 * Turns model text into a config and a flat weight list, and hands both to the LSTM, GRU or
 * WaveNet builder. The text is scanned into a tree, the keys at its root select a reader, and a
 * container's reader sends the chosen submodel back through the same selection. NAM documents give
 * their weights already in builder order, while the keyed-state and layer-list readers rearrange
 * separate tensors into it. The readers then meet in one step that runs the builder and adds rate
 * and loudness. A null result is passed straight up as the failure.
 */
#include "dsp/amp/nam_reader.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/reader/json_scanner.hpp"
#include "core/util/convert.hpp"
#include "dsp/amp/model_sizes.hpp"

namespace kv::dsp {

namespace {

using core::BufferedValue;
using core::ValueKind;
using Weights = std::vector<float>;
using Model = std::unique_ptr<NamModel>;

// Stands in when a NAM document's metadata has no numeric loudness; keyed-state and layer-list
// documents get it without a lookup.
constexpr float kDefaultLoudness = -18.0f;

// Takes null so the result of member can be tested directly: a missing key and a value of another
// kind both give false.
bool is_object(const BufferedValue* v) noexcept { return v != nullptr && v->kind() == ValueKind::Map; }
bool is_array(const BufferedValue* v) noexcept { return v != nullptr && v->kind() == ValueKind::List; }
bool is_string(const BufferedValue* v) noexcept { return v != nullptr && v->kind() == ValueKind::String; }

// A repeated key: the last one counts, as for most JSON readers.
const BufferedValue* member(const BufferedValue& object, std::string_view key) noexcept {
    // Allows a lookup in a value whose kind is not yet known, as read_activation does with its
    // first list element.
    if (object.kind() != ValueKind::Map) return nullptr;
    const BufferedValue* found = nullptr;
    for (const auto& m : object.as_members())
        if (m.key.view() == key) found = &m.value;
    // Points into the scanned tree, so it must not be used after the root in read_nam_model is
    // gone.
    return found;
}

// Booleans and strings count as absent, even a string that spells a number. Integers above 2^53
// may lose their low bits in the double.
std::optional<double> number(const BufferedValue* v) noexcept {
    if (v == nullptr) return std::nullopt;
    switch (v->kind()) {
        case ValueKind::UInt: return static_cast<double>(v->as_uint());
        case ValueKind::Int: return static_cast<double>(v->as_int());
        case ValueKind::Float: return v->as_float();
        default: return std::nullopt;
    }
}

double number_or(const BufferedValue& object, std::string_view key, double fallback) noexcept {
    return number(member(object, key)).value_or(fallback);
}

// Stricter than number: only the unsigned kind passes, so a size stored as a signed integer or a
// float counts as absent even if its value is whole.
std::optional<std::uint64_t> whole(const BufferedValue* v) noexcept {
    if (v == nullptr || v->kind() != ValueKind::UInt) return std::nullopt;
    return v->as_uint();
}

// A mistyped size gets the fallback just as a missing one does, so a caller that must refuse both
// passes a fallback it rejects later, such as 0 for hidden_size.
std::uint64_t whole_or(const BufferedValue& object, std::string_view key, std::uint64_t fallback) noexcept {
    return whole(member(object, key)).value_or(fallback);
}

// Only a boolean true counts; a missing key, null or the number 1 gives false.
bool flag(const BufferedValue* v) noexcept { return v != nullptr && v->kind() == ValueKind::Bool && v->as_bool(); }

// Folds ASCII letters only and does not depend on the locale. Strings of different length are
// unequal.
bool iequals(std::string_view a, std::string_view b) noexcept {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

float f32(double v) noexcept { return core::to_f32(v); }

// An array's elements as floats, anything but a number giving 0.
Weights vector_of(const BufferedValue& array) {
    Weights out;
    out.reserve(array.as_list().size());
    // A bad element still takes its place as 0, so later weights do not shift and the length
    // checks see the array's real size.
    for (const BufferedValue& e : array.as_list()) out.push_back(f32(number(&e).value_or(0.0)));
    return out;
}

// Rows of a matrix; a row that is not an array is empty.
std::vector<Weights> matrix_of(const BufferedValue& array) {
    std::vector<Weights> rows;
    rows.reserve(array.as_list().size());
    for (const BufferedValue& row : array.as_list()) rows.push_back(row.kind() == ValueKind::List ? vector_of(row) : Weights{});
    return rows;
}

// Strict structural equality: the kinds must match first, so an unsigned 1 and a float 1.0 differ.
bool json_equal(const BufferedValue& a, const BufferedValue& b) noexcept {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case ValueKind::Null: return true;
        case ValueKind::Bool: return a.as_bool() == b.as_bool();
        case ValueKind::UInt: return a.as_uint() == b.as_uint();
        case ValueKind::Int: return a.as_int() == b.as_int();
        case ValueKind::Float: return a.as_float() == b.as_float();
        case ValueKind::String: return a.as_string() == b.as_string();
        case ValueKind::List: {
            const auto& x = a.as_list();
            const auto& y = b.as_list();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!json_equal(x[i], y[i])) return false;
            return true;
        }
        case ValueKind::Map: {
            const auto& x = a.as_members();
            const auto& y = b.as_members();
            if (x.size() != y.size()) return false;
            // Members are compared by position, so the same keys in another order count as
            // different.
            for (std::size_t i = 0; i < x.size(); ++i)
                if (x[i].key.view() != y[i].key.view() || !json_equal(x[i].value, y[i].value)) return false;
            return true;
        }
    }
    return false;
}

// Takes over the network. The finite test below runs on the narrowed values, because a double such
// as 1e39 is finite yet beyond the float range.
Model wrap(NamNetwork network, double rate, double loudness) {
    const float sr = f32(rate);
    const float loud = f32(loudness);
    // A rate or loudness beyond the float range would scale the model's
    // input to infinity and poison its never-reset state.
    if (!std::isfinite(sr) || !std::isfinite(loud)) return nullptr;
    return new_nam_model(std::move(network), sr, loud);
}

// Takes the build step as a callable so that builders with different result types share one way to
// a finished model. The callable runs before this returns, so callers may capture their local
// config and weights by reference.
template <class Build>
Model built(Build&& build, double rate, double loudness) {
    auto net = build();
    if (!net) return nullptr;
    return wrap(NamNetwork{std::move(*net)}, rate, loudness);
}

// ---- Activation names --------------------------------------------------

Activation activation_named(std::string_view name) noexcept {
    // Names match by exact case here, unlike the cell and layer types compared with iequals.
    if (name == "Fasttanh" || name == "Fast Tanh") return Activation::FastTanh;
    if (name == "ReLU" || name == "Relu") return Activation::ReLU;
    if (name == "Sigmoid") return Activation::Sigmoid;
    if (name == "Hardtanh") return Activation::Hardtanh;
    if (name == "Identity") return Activation::Identity;
    // An unknown name falls back to Tanh and does not refuse the document.
    return Activation::Tanh;  // also "LeakyReLU" as a plain string
}

// Accepts one name, or a list of objects with one entry per layer. With another kind or no value,
// la keeps the activation it came with.
bool read_activation(const BufferedValue* v, LayerArrayConfig& la) {
    if (is_string(v)) {
        la.activation = activation_named(v->as_string());
        return true;
    }
    if (!is_array(v)) return true;  // Tanh
    const auto& list = v->as_list();
    if (list.empty()) return false;
    // The config holds a single activation for the whole layer array, so a list is accepted only
    // if its entries are all equal to the first.
    for (const BufferedValue& e : list)
        if (!json_equal(e, list.front())) return false;
    const BufferedValue* type = member(list.front(), "type");
    if (!is_object(&list.front()) || !is_string(type)) return false;
    if (type->as_string() == "LeakyReLU") {
        la.activation = Activation::LeakyReLU;
        // The slope is read only in this object form; the plain string "LeakyReLU" ends up as
        // Tanh.
        la.negative_slope = f32(number_or(list.front(), "negative_slope", 0.01));
    } else {
        la.activation = activation_named(type->as_string());
    }
    return true;
}

// ---- NAM documents -------------------------------------------------------

bool active_object(const BufferedValue* v) noexcept { return is_object(v) && flag(member(*v, "active")); }

// One layer array; false refuses the document. `flagged` collects the keys
// that move the head scale into the weights.
bool read_layer_array(const BufferedValue& obj, LayerArrayConfig& la, bool& flagged) {
    if (!is_object(&obj)) return false;
    const BufferedValue* dilations = member(obj, "dilations");
    if (!is_array(dilations)) return false;
    for (const BufferedValue& e : dilations->as_list()) {
        // A dilation of 0 or of the wrong kind becomes 1, so the list keeps one entry per layer:
        // [1, 2, 0, "x"] gives 1, 2, 1, 1.
        const std::uint64_t d = whole(&e).value_or(1);
        la.dilations.push_back(d == 0 ? 1 : d);
    }
    if (const BufferedValue* ks = member(obj, "kernel_sizes"); is_array(ks)) {
        // The flag is set but not cleared here, and read_nam_document passes the same one for each
        // layer array, so a single array with such a key decides for the whole network.
        flagged = true;
        for (const BufferedValue& e : ks->as_list()) la.kernel_sizes.push_back(whole(&e).value_or(0));
    } else {
        // Repeats the one kernel size for each dilation, so the dilations must be read first:
        // three dilations with kernel_size 3 give {3, 3, 3}.
        la.kernel_sizes.assign(la.dilations.size(), whole_or(obj, "kernel_size", 1));
    }
    // The head comes either as a nested object with its own kernel size or as flat keys, where the
    // kernel size is fixed at 1.
    if (const BufferedValue* head = member(obj, "head"); is_object(head)) {
        flagged = true;
        la.head_size = whole_or(*head, "out_channels", 1);
        la.head_kernel_size = whole_or(*head, "kernel_size", 1);
        la.head_bias = flag(member(*head, "bias"));
    } else {
        la.head_size = whole_or(obj, "head_size", 1);
        la.head_kernel_size = 1;
        la.head_bias = flag(member(obj, "head_bias"));
    }
    const BufferedValue* activation = member(obj, "activation");
    if (is_array(activation)) flagged = true;
    if (!read_activation(activation, la)) return false;
    if (const BufferedValue* gm = member(obj, "gating_mode"); is_array(gm)) {
        flagged = true;
        // A list of gating modes is accepted only if each entry is "none"; the "gated" key is then
        // not consulted.
        for (const BufferedValue& e : gm->as_list())
            if (!is_string(&e) || e.as_string() != "none") return false;
        la.gated = false;
    } else {
        la.gated = flag(member(obj, "gated"));
    }
    la.channels = whole_or(obj, "channels", 1);
    la.input_size = whole_or(obj, "input_size", 1);
    la.condition_size = whole_or(obj, "condition_size", 1);
    // Falls back to the channel count, so channels has to be read before it.
    la.bottleneck = whole_or(obj, "bottleneck", la.channels);
    // The reverse of the blocks below: this one may be absent, but if present it must be an active
    // object.
    if (const BufferedValue* l1 = member(obj, "layer1x1"); l1 != nullptr && !active_object(l1)) return false;
    // These blocks may be present as long as they are not active.
    for (const char* key : {"head1x1", "conv_pre_film", "conv_post_film", "input_mixin_pre_film",
                            "input_mixin_post_film", "activation_pre_film", "activation_post_film",
                            "layer1x1_post_film", "head1x1_post_film"})
        if (active_object(member(obj, key))) return false;
    // Only a group count of 1 is accepted; a missing key counts as that.
    for (const char* key : {"groups_input", "groups_input_mixin"})
        if (auto g = whole(member(obj, key)); g && *g != 1) return false;
    if (const BufferedValue* s = member(obj, "slimmable"); s != nullptr && !s->is_null()) return false;
    if (const BufferedValue* sa = member(obj, "secondary_activation"); is_array(sa))
        for (const BufferedValue& e : sa->as_list())
            if (!e.is_null()) return false;
    return true;
}

// Declared early because the calls form a ring: read_document, read_nam_document, read_container
// and back. Each round enters an object nested deeper in the tree, so the scanner's depth limit
// also bounds this recursion.
Model read_document(const BufferedValue& root);

Model read_container(const BufferedValue& root) {
    const BufferedValue* config = member(root, "config");
    if (!is_object(config)) return nullptr;
    const BufferedValue* subs = member(*config, "submodels");
    if (!is_array(subs) || subs->as_list().empty()) return nullptr;
    const auto& list = subs->as_list();
    // An entry without a numeric max_value ranks as -1, below those with a value of 0 or more.
    const auto max_value = [](const BufferedValue& e) {
        return is_object(&e) ? number(member(e, "max_value")).value_or(-1.0) : -1.0;
    };
    // Finds the submodel with the largest max_value, the later one winning a tie: 0.5, 1.0, 1.0
    // moves the choice from index 0 to 1 and then to 2. If none has a value, the last is taken.
    std::size_t choice = 0;
    for (std::size_t i = 1; i < list.size(); ++i)
        if (!(max_value(list[choice]) > max_value(list[i]))) choice = i;
    // The choice is final: if this entry cannot be read, no other submodel is tried.
    const BufferedValue* model = is_object(&list[choice]) ? member(list[choice], "model") : nullptr;
    if (!is_object(model)) return nullptr;
    return read_document(*model);
}

Model read_nam_document(const BufferedValue& root) {
    const BufferedValue* arch = member(root, "architecture");
    if (!is_string(arch)) return nullptr;
    const std::string_view name = arch->as_string();
    // Handled before the weights are looked up, because a container's weights sit inside its
    // submodels.
    if (name == "SlimmableContainer") return read_container(root);
    const BufferedValue* config = member(root, "config");
    const BufferedValue* weights_value = member(root, "weights");
    if (!is_object(config) || !is_array(weights_value)) return nullptr;
    const BufferedValue* metadata = member(root, "metadata");
    const BufferedValue* meta = is_object(metadata) ? metadata : nullptr;
    // The root's rate wins over the one in the metadata, and 48000 is used if neither is a number.
    double rate = 48000.0;
    if (auto r = number(member(root, "sample_rate"))) {
        rate = *r;
    } else if (auto mr = meta ? number(member(*meta, "sample_rate")) : std::nullopt) {
        rate = *mr;
    }
    // Also catches zero and negative rates. A rate too large for a float is left for wrap to
    // refuse.
    if (f32(rate) < 8000.0f) rate = 48000.0;
    const double loudness = meta ? number_or(*meta, "loudness", kDefaultLoudness) : kDefaultLoudness;
    const Weights weights = vector_of(*weights_value);

    if (name == "LSTM") {
        // A missing hidden_size or num_layers becomes 0, for which lstm_weight_count gives nothing
        // and the build fails. The weights must already be in the order build_model takes them:
        // per layer the gate rows, biases, h0 and c0, then the head.
        const RecurrentConfig rc{.input_size = whole_or(*config, "input_size", 1),
                                 .hidden_size = whole_or(*config, "hidden_size", 0),
                                 .num_layers = whole_or(*config, "num_layers", 0),
                                 .skip = 0.0f};
        return built([&] { return build_lstm_model(rc, weights); }, rate, loudness);
    }
    if (name != "WaveNet") return nullptr;
    const BufferedValue* layers = member(*config, "layers");
    if (!is_array(layers)) return nullptr;
    // A head on the network itself is refused unless null; the heads read by read_layer_array
    // belong to the single layer arrays.
    if (const BufferedValue* head = member(*config, "head"); head != nullptr && !head->is_null()) return nullptr;
    WaveNetConfig wc;
    wc.head_scale = f32(number_or(*config, "head_scale", 1.0));
    for (const BufferedValue& e : layers->as_list()) {
        LayerArrayConfig la;
        if (!read_layer_array(e, la, wc.head_scale_in_weights)) return nullptr;
        wc.layer_arrays.push_back(std::move(la));
    }
    return built([&] { return build_wavenet_model(wc, weights); }, rate, loudness);
}

// ---- Keyed-state documents -----------------------------------------------

// Appends a matrix of exactly `rows` rows of `cols` values; false on any
// other shape or kind.
bool matrix_rows(const BufferedValue* v, std::uint64_t rows, std::uint64_t cols, std::vector<Weights>& out) {
    if (!is_array(v) || v->as_list().size() != rows) return false;
    // Replaces what out held, so a caller can reuse one buffer from layer to layer.
    out = matrix_of(*v);
    // A row that was not an array arrives empty from matrix_of and fails here, since callers ask
    // for at least one column.
    return std::ranges::all_of(out, [&](const Weights& r) { return r.size() == cols; });
}

bool vector_len(const BufferedValue* v, std::uint64_t n, Weights& out) {
    if (!is_array(v) || v->as_list().size() != n) return false;
    out = vector_of(*v);
    return true;
}

Model read_keyed_state(const BufferedValue& root) {
    const BufferedValue* md = member(root, "model_data");
    const BufferedValue* sd = member(root, "state_dict");
    if (!is_object(md) || !is_object(sd)) return nullptr;
    // LSTM is assumed when unit_type is missing or not a string; another name is refused.
    bool gru = false;
    if (const BufferedValue* unit = member(*md, "unit_type"); is_string(unit)) {
        if (iequals(unit->as_string(), "gru")) {
            gru = true;
        } else if (!iequals(unit->as_string(), "lstm")) {
            return nullptr;
        }
    }
    if (auto in = whole(member(*md, "input_size")); in && *in != 1) return nullptr;
    const std::uint64_t h = whole_or(*md, "hidden_size", 0);
    const std::uint64_t layers = whole_or(*md, "num_layers", 1);
    if (h == 0 || layers == 0) return nullptr;
    // The gates are stacked as blocks of H rows, so H = 16 means 64 rows for an LSTM and 48 for a
    // GRU.
    const std::uint64_t gates = gru ? 3 : 4;
    const detail::CheckedSize gh = detail::sized(gates) * detail::sized(h);
    if (gh.overflow) return nullptr;
    const RecurrentConfig rc{.input_size = 1,
                             .hidden_size = h,
                             .num_layers = layers,
                             .skip = f32(number_or(*md, "skip", 0.0))};
    // Nothing is reserved from the declared sizes: the flat list grows only
    // with tensors the document really holds.
    const std::optional<std::uint64_t> count = gru ? gru_weight_count(rc) : lstm_weight_count(rc);
    // Bounds the layer loop as well, since each declared layer adds to the count. An LSTM with H =
    // 16 and one layer counts 4*16*17 + 6*16 + 16 + 1 = 1201 floats.
    if (!count || *count > detail::kModelMaxFloats) return nullptr;

    Weights flat;
    std::vector<Weights> wih, whh;
    Weights bih, bhh;
    for (std::uint64_t l = 0; l < layers; ++l) {
        const std::string n = std::to_string(l);
        // The first layer sees the single input sample, later ones the H outputs of the layer
        // before.
        if (!matrix_rows(member(*sd, "rec.weight_ih_l" + n), gh.value, l == 0 ? 1 : h, wih)) return nullptr;
        if (!matrix_rows(member(*sd, "rec.weight_hh_l" + n), gh.value, h, whh)) return nullptr;
        if (!vector_len(member(*sd, "rec.bias_ih_l" + n), gh.value, bih)) return nullptr;
        if (!vector_len(member(*sd, "rec.bias_hh_l" + n), gh.value, bhh)) return nullptr;
        // Joins the two matrices row by row, input weights first, as the builder expects. With H =
        // 2, a first-layer row is one input weight and then two hidden weights. The rows keep
        // their order, so the tensors must already have the gate order of LstmLayer or GruLayer.
        for (std::uint64_t r = 0; r < gh.value; ++r) {
            flat.insert(flat.end(), wih[r].begin(), wih[r].end());
            flat.insert(flat.end(), whh[r].begin(), whh[r].end());
        }
        // The GRU keeps its two biases apart because gru_step scales the hidden product, bias
        // included, by the reset gate before adding the input product.
        if (gru) {
            flat.insert(flat.end(), bih.begin(), bih.end());
            flat.insert(flat.end(), bhh.begin(), bhh.end());
        } else {
            // lstm_step forms one product over input and hidden state with one bias, so the two
            // biases can be summed beforehand. A sum that overflows to infinity is refused by the
            // builder's finite check.
            for (std::uint64_t i = 0; i < gh.value; ++i) flat.push_back(bih[i] + bhh[i]);
            // The document's initial states are not looked up, so both start at zero; the builder
            // still takes 2H values here.
            flat.insert(flat.end(), 2 * h, 0.0f);  // h0, c0
        }
    }
    std::vector<Weights> lin;
    if (!matrix_rows(member(*sd, "lin.weight"), 1, h, lin)) return nullptr;
    const BufferedValue* lin_bias = member(*sd, "lin.bias");
    // The bias array must be there but may be empty, which gives 0; only its first element is
    // used.
    if (!is_array(lin_bias)) return nullptr;
    const Weights bias = vector_of(*lin_bias);
    flat.insert(flat.end(), lin[0].begin(), lin[0].end());
    flat.push_back(bias.empty() ? 0.0f : bias[0]);

    // The fallback rate is 44100 here, against 48000 for the other shapes.
    const double rate = number_or(*md, "sample_rate", 44100.0);
    if (gru) return built([&] { return build_gru_model(rc, flat); }, rate, kDefaultLoudness);
    return built([&] { return build_lstm_model(rc, flat); }, rate, kDefaultLoudness);
}

// ---- Layer-list documents --------------------------------------------------

std::optional<std::uint64_t> last_whole(const BufferedValue* v) noexcept {
    if (!is_array(v) || v->as_list().empty()) return std::nullopt;
    // Only the last dimension matters, so a shape such as [null, null, 16] gives 16.
    return whole(&v->as_list().back());
}

Model read_layer_list(const BufferedValue& root) {
    // The pointer is used without a test because read_document calls this only after finding that
    // "layers" is an array.
    const auto& layers = member(root, "layers")->as_list();
    if (layers.size() != 2 || !is_object(&layers[0]) || !is_object(&layers[1])) return nullptr;
    const BufferedValue& lstm = layers[0];
    const BufferedValue& dense = layers[1];
    const BufferedValue* t0 = member(lstm, "type");
    const BufferedValue* t1 = member(dense, "type");
    if (!is_string(t0) || !iequals(t0->as_string(), "lstm")) return nullptr;
    if (!is_string(t1) || !iequals(t1->as_string(), "dense")) return nullptr;
    const std::optional<std::uint64_t> h = last_whole(member(lstm, "shape"));
    // Comparing optionals refuses a missing dense shape together with one that does not end in 1:
    // the model gives one output sample.
    if (!h || *h == 0 || last_whole(member(dense, "shape")) != std::optional<std::uint64_t>{1}) return nullptr;
    if (auto in = last_whole(member(root, "in_shape")); in && *in != 1) return nullptr;
    const detail::CheckedSize g4 = detail::sized(4) * detail::sized(*h);
    if (g4.overflow) return nullptr;
    const std::uint64_t rows = g4.value;

    const BufferedValue* lw = member(lstm, "weights");
    const BufferedValue* dw = member(dense, "weights");
    if (!is_array(lw) || lw->as_list().size() != 3 || !is_array(dw) || dw->as_list().size() != 2) return nullptr;
    std::vector<Weights> kernel, recurrent, dense_m;
    Weights bias;
    // The kernel must really hold 4H values, which ties the declared size to the document's
    // content before the loops and the zero fill below run up to it.
    if (!matrix_rows(&lw->as_list()[0], 1, rows, kernel)) return nullptr;
    if (!matrix_rows(&lw->as_list()[1], *h, rows, recurrent)) return nullptr;
    if (!vector_len(&lw->as_list()[2], rows, bias)) return nullptr;
    if (!matrix_rows(&dw->as_list()[0], *h, 1, dense_m)) return nullptr;
    if (!is_array(&dw->as_list()[1])) return nullptr;
    const Weights dense_bias = vector_of(dw->as_list()[1]);

    Weights flat;
    // The matrices have a column per gate row, so they are transposed here. With H = 2 there are 8
    // columns, and column m becomes the row kernel[0][m], recurrent[0][m], recurrent[1][m], 24
    // floats in all. The columns must already follow the gate order of LstmLayer.
    for (std::uint64_t m = 0; m < rows; ++m) {
        flat.push_back(kernel[0][m]);
        for (std::uint64_t j = 0; j < *h; ++j) flat.push_back(recurrent[j][m]);
    }
    flat.insert(flat.end(), bias.begin(), bias.end());
    // Zero h0 and c0 have to come before the head, as the builder takes them. For H = 2 the list
    // is then 24 + 8 + 4 + 2 + 1 = 39 floats, which is what lstm_weight_count gives.
    flat.insert(flat.end(), 2 * *h, 0.0f);
    for (const Weights& r : dense_m) flat.push_back(r[0]);
    flat.push_back(dense_bias.empty() ? 0.0f : dense_bias[0]);

    const BufferedValue* metadata = member(root, "metadata");
    // Metadata is optional: without it no dry input is mixed in and the rate is 48000.
    const bool has_meta = is_object(metadata);
    const RecurrentConfig rc{.input_size = 1,
                             .hidden_size = *h,
                             .num_layers = 1,
                             .skip = f32(has_meta ? number_or(*metadata, "in_skip", 0.0) : 0.0)};
    const double rate = has_meta ? number_or(*metadata, "samplerate", 48000.0) : 48000.0;
    return built([&] { return build_lstm_model(rc, flat); }, rate, kDefaultLoudness);
}

// The choice rests on which keys are present, in this order, and is not revisited: a document with
// both keyed state and an "architecture" is read as keyed state, and if that fails no other reader
// is tried.
Model read_document(const BufferedValue& root) {
    if (!is_object(&root)) return nullptr;
    if (member(root, "model_data") != nullptr && member(root, "state_dict") != nullptr) return read_keyed_state(root);
    if (member(root, "architecture") != nullptr) return read_nam_document(root);
    if (is_array(member(root, "layers"))) return read_layer_list(root);
    return nullptr;
}

}  // namespace

std::unique_ptr<NamModel> read_nam_model(std::string_view text) {
    // Owns the tree for the whole read; the readers work with pointers and string views into it.
    auto root = core::scan_json(text);
    if (!root) return nullptr;
    return read_document(*root);
}

}  // namespace kv::dsp
