#include "Json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

namespace tallyra::json {

std::optional<Value> parse(std::string_view text, std::string* error, long* code) {
    // The parser takes a NUL byte for the end of the input and ignores what
    // follows it. A raw NUL is never part of JSON text (inside a string it
    // must be written \u0000), so text holding one is not JSON.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        if (error) {
            *error =
                "syntax error at byte " + std::to_string(nul + 1) + ": a NUL byte is not JSON text";
        }
        if (code) *code = 101;
        return std::nullopt;
    }
    try {
        return Value::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        if (error) *error = e.what();
        if (code) *code = e.id;
        return std::nullopt;
    }
}

static std::optional<std::string> dumpChecked(const Value& value, int indent, std::string* error) {
    try {
        return value.dump(indent);
    } catch (const nlohmann::json::exception& e) {
        if (error) *error = e.what();
        return std::nullopt;
    }
}

std::optional<std::string> compact(const Value& value, std::string* error) {
    return dumpChecked(value, -1, error);
}

std::optional<std::string> pretty(const Value& value, std::string* error) {
    return dumpChecked(value, 2, error);
}

std::string describe(const Value& value, std::size_t limit) {
    std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() > limit) {
        text.resize(limit);
        text += "...";
    }
    return text;
}

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// The characters that can go on a number once it has begun.
bool numberChar(char c) {
    return digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The number tokens of `text`, in the order of the text: a run of number
// characters that starts with a minus or a digit outside a string. For JSON
// text these are exactly the numbers the parser reads, one for each of its
// number events; for other text they do not matter, since the parse fails.
std::vector<std::string_view> numberTokens(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            // Over the string to its closing quote, escaped characters skipped.
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\') ++i;
            }
            ++i;
        } else if (c == '-' || digit(c)) {
            std::size_t end = i + 1;
            while (end < text.size() && numberChar(text[end])) ++end;
            tokens.push_back(text.substr(i, end - i));
            i = end;
        } else {
            ++i;
        }
    }
    return tokens;
}

// True when `token` is a JSON number:
// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool jsonNumber(std::string_view token) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < token.size() && digit(token[i])) ++i;
        return i > start;
    };
    if (i < token.size() && token[i] == '-') ++i;
    if (i < token.size() && token[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < token.size() && token[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == token.size();
}

// True when the JSON number `token` lies beyond the range of a double, which
// the parser refuses ("number overflow"). Numbers too small for a double
// are read as zero, so they do not count.
bool beyondDouble(std::string_view token) {
    if (!jsonNumber(token)) return false;
    double value = 0;
    const auto read = std::from_chars(token.data(), token.data() + token.size(), value);
    if (read.ec != std::errc::result_out_of_range) return false;
    // Out of range either way: too large when the first significant digit
    // stands at a power of ten above zero (the out-of-range ones are far
    // from it on either side).
    std::size_t i = token[0] == '-' ? 1 : 0;
    long lead = -1;  // the power of ten of the first significant digit
    bool found = false;
    for (; i < token.size() && digit(token[i]); ++i) {
        found = found || token[i] != '0';
        if (found) ++lead;
    }
    if (!found && i < token.size() && token[i] == '.') {
        lead = 0;
        for (++i; i < token.size() && digit(token[i]) && !found; ++i) {
            --lead;
            found = token[i] != '0';
        }
    }
    if (!found) return false;  // zero is never out of range
    while (i < token.size() && token[i] != 'e' && token[i] != 'E') ++i;
    long exponent = 0;
    if (i < token.size()) {
        ++i;
        const bool negative = token[i] == '-';
        if (token[i] == '+' || token[i] == '-') ++i;
        for (; i < token.size(); ++i) {
            // Far beyond any double already: more digits change nothing.
            if (exponent < 100000) exponent = exponent * 10 + (token[i] - '0');
        }
        if (negative) exponent = -exponent;
    }
    return lead + exponent > 0;
}

// Builds the value of a text from the parser's events as nlohmann's own
// builder does (a member named twice keeps its last value, at its first
// place), and notes where each number token went. No address is settled
// before the whole value is: an object that grows copies its members, and
// with them everything below. So each container notes its numbers and its
// containers that hold numbers by their index in it, and finish() follows
// these indices through the finished value.
class DocumentBuilder {
  public:
    using number_integer_t = Value::number_integer_t;
    using number_unsigned_t = Value::number_unsigned_t;
    using number_float_t = Value::number_float_t;
    using string_t = Value::string_t;
    using binary_t = Value::binary_t;

    DocumentBuilder(Value& root, const std::vector<std::string_view>& tokens,
                    const std::vector<bool>& beyond)
        : root_(root), tokens_(tokens), beyond_(beyond) {}

    bool null() { return place(nullptr); }
    bool boolean(bool value) { return place(value); }
    bool number_integer(number_integer_t value) { return number(value); }
    bool number_unsigned(number_unsigned_t value) { return number(value); }
    bool number_float(number_float_t value, const string_t&) { return number(value); }
    bool string(string_t& value) { return place(std::move(value)); }
    bool binary(binary_t& value) { return place(Value::binary(std::move(value))); }

    bool start_object(std::size_t) { return open(Value::object()); }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& name) {
        Frame& frame = frames_.back();
        auto& object = frame.node->get_ref<Value::object_t&>();
        const auto it = object.find(name);
        if (it == object.end()) {
            object.emplace(name, Value());
            frame.slot = object.size() - 1;
            return true;
        }
        // Named again: the value it had goes, and with it what was noted
        // about its numbers.
        frame.slot = static_cast<std::size_t>(it - object.begin());
        Notes& notes = notes_[frame.notes];
        const auto atSlot = [&](const auto& n) { return n.first == frame.slot; };
        std::erase_if(notes.numbers, atSlot);
        std::erase_if(notes.containers, atSlot);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
        error = e.what();
        code = e.id;
        return false;
    }

    // The tokens the events have consumed.
    std::size_t consumed() const { return next_; }

    // Once the value is complete: the node of each number and its text.
    void finish(std::unordered_map<const Value*, std::string>& numbers) const {
        if (rootNumber_) numbers.insert_or_assign(&root_, std::string(*rootNumber_));
        if (!rootNotes_) return;
        // Without recursion: the nesting has no bound here.
        std::vector<std::pair<std::size_t, const Value*>> pending{{*rootNotes_, &root_}};
        while (!pending.empty()) {
            const auto [id, node] = pending.back();
            pending.pop_back();
            const auto element = [node = node](std::size_t index) -> const Value& {
                const auto offset = static_cast<std::ptrdiff_t>(index);
                return node->is_array()
                           ? *(node->get_ref<const Value::array_t&>().begin() + offset)
                           : (node->get_ref<const Value::object_t&>().begin() + offset)->second;
            };
            for (const auto& [index, text] : notes_[id].numbers) {
                numbers.insert_or_assign(&element(index), std::string(text));
            }
            for (const auto& [index, child] : notes_[id].containers) {
                pending.emplace_back(child, &element(index));
            }
        }
    }

    std::string error;
    long code = 0;

  private:
    // What a container holds that has numbers in it, by index.
    struct Notes {
        std::vector<std::pair<std::size_t, std::string_view>> numbers;
        std::vector<std::pair<std::size_t, std::size_t>> containers;  // the id of their notes
    };
    struct Frame {
        Value* node;           // the open container; it does not move while open
        std::size_t slot = 0;  // the index of the last element placed
        std::size_t notes = 0;
    };

    template <typename T>
    bool number(T value) {
        if (next_ >= tokens_.size()) {
            error = "the numbers of the text could not be told apart";
            code = 101;
            return false;
        }
        const std::string_view text = tokens_[next_];
        const bool beyond = beyond_[next_];
        ++next_;
        if (beyond) {
            const double infinity = std::numeric_limits<double>::infinity();
            place(text[0] == '-' ? -infinity : infinity);
        } else {
            place(value);
        }
        if (frames_.empty()) {
            rootNumber_ = text;
        } else {
            notes_[frames_.back().notes].numbers.emplace_back(frames_.back().slot, text);
        }
        return true;
    }

    // Puts `value` where the text has it; the node it became.
    Value* at(Value value) {
        if (frames_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Frame& frame = frames_.back();
        if (frame.node->is_array()) {
            auto& array = frame.node->get_ref<Value::array_t&>();
            array.push_back(std::move(value));
            frame.slot = array.size() - 1;
            return &array.back();
        }
        auto& object = frame.node->get_ref<Value::object_t&>();
        Value& slot = (object.begin() + static_cast<std::ptrdiff_t>(frame.slot))->second;
        slot = std::move(value);
        return &slot;
    }

    bool place(Value value) {
        at(std::move(value));
        return true;
    }

    bool open(Value container) {
        Value* node = at(std::move(container));
        notes_.emplace_back();
        frames_.push_back(Frame{node, 0, notes_.size() - 1});
        return true;
    }

    bool close() {
        const std::size_t id = frames_.back().notes;
        frames_.pop_back();
        const Notes& notes = notes_[id];
        if (notes.numbers.empty() && notes.containers.empty()) return true;
        if (frames_.empty()) {
            rootNotes_ = id;
        } else {
            notes_[frames_.back().notes].containers.emplace_back(frames_.back().slot, id);
        }
        return true;
    }

    Value& root_;
    const std::vector<std::string_view>& tokens_;
    const std::vector<bool>& beyond_;
    std::size_t next_ = 0;
    std::vector<Frame> frames_;
    std::vector<Notes> notes_;  // by id; every container gets its own
    std::optional<std::string_view> rootNumber_;
    std::optional<std::size_t> rootNotes_;
};

// True when the writer puts `text` out as it is between quotes: printable
// ASCII without quote or backslash.
bool writtenVerbatim(std::string_view text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E || c == '"' || c == '\\') return false;
    }
    return true;
}

bool appendString(std::string& out, const std::string& text, std::string* error) {
    if (writtenVerbatim(text)) {
        out += '"';
        out += text;
        out += '"';
        return true;
    }
    const auto written = dumpChecked(Value(text), -1, error);
    if (!written) return false;
    out += *written;
    return true;
}

}  // namespace

std::optional<Document> parseDocument(std::string_view text, std::string* error, long* code) {
    const auto fail = [&](std::string message, long id) -> std::optional<Document> {
        if (error) *error = std::move(message);
        if (code) *code = id;
        return std::nullopt;
    };
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        return fail(
            "syntax error at byte " + std::to_string(nul + 1) + ": a NUL byte is not JSON text",
            101);
    }
    const std::vector<std::string_view> tokens = numberTokens(text);
    std::vector<bool> beyond(tokens.size(), false);
    bool anyBeyond = false;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        beyond[i] = beyondDouble(tokens[i]);
        anyBeyond = anyBeyond || beyond[i];
    }
    // The parser refuses a number beyond a double, so it reads a copy in
    // which each such number is 0; the document takes its text and holds it
    // as an infinity.
    std::string readable;
    std::string_view input = text;
    if (anyBeyond) {
        std::size_t done = 0;
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            if (!beyond[i]) continue;
            const auto at = static_cast<std::size_t>(tokens[i].data() - text.data());
            readable.append(text.substr(done, at - done));
            readable += '0';
            done = at + tokens[i].size();
        }
        readable.append(text.substr(done));
        input = readable;
    }
    Document document;
    DocumentBuilder builder(*document.root_, tokens, beyond);
    try {
        if (!Value::sax_parse(input.begin(), input.end(), &builder)) {
            return fail(builder.error, builder.code);
        }
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what(), e.id);
    }
    if (builder.consumed() != tokens.size()) {
        return fail("the numbers of the text could not be told apart", 101);
    }
    builder.finish(document.numbers_);
    return document;
}

std::optional<std::string_view> Document::numberText(const Value& node) const {
    const auto it = numbers_.find(&node);
    if (it == numbers_.end()) return std::nullopt;
    return it->second;
}

// Recurses once per level of nesting, as the writer of json::compact does.
bool Document::appendCompact(std::string& out, const Value& node, std::string* error) const {
    switch (node.type()) {
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned:
        case Value::value_t::number_float:
            if (const auto text = numberText(node)) {
                out += *text;
                return true;
            }
            break;
        case Value::value_t::string:
            return appendString(out, node.get_ref<const std::string&>(), error);
        case Value::value_t::object: {
            out += '{';
            for (auto it = node.begin(); it != node.end(); ++it) {
                if (it != node.begin()) out += ',';
                if (!appendString(out, it.key(), error)) return false;
                out += ':';
                if (!appendCompact(out, it.value(), error)) return false;
            }
            out += '}';
            return true;
        }
        case Value::value_t::array: {
            out += '[';
            for (auto it = node.begin(); it != node.end(); ++it) {
                if (it != node.begin()) out += ',';
                if (!appendCompact(out, *it, error)) return false;
            }
            out += ']';
            return true;
        }
        default:
            break;
    }
    const auto written = dumpChecked(node, -1, error);
    if (!written) return false;
    out += *written;
    return true;
}

}  // namespace tallyra::json
