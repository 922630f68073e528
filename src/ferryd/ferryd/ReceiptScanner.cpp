#include "ReceiptScanner.h"

#include <simdjson.h>

#include <algorithm>
#include <string>

namespace tallyra {

static_assert(ReceiptScanner::kPadding >= simdjson::SIMDJSON_PADDING);

namespace {

// 7-bit text without a backslash or a NUL byte: every string in it, if it is
// JSON, is written back by the JSON writer as it stands.
bool plain(std::string_view text) {
    unsigned bad = 0;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        bad |= (u & 0x80u) | static_cast<unsigned>(u == '\\') | static_cast<unsigned>(u == 0);
    }
    return bad == 0;
}

// The text of the value of the last member named `name` in the object that
// starts at `at` of `text`, which the parser has taken and which is plain:
// every string in it ends at the next quote. Nothing when there is no such
// member.
std::optional<std::string_view> lastMember(std::string_view text, std::size_t at,
                                           std::string_view name) {
    constexpr std::string_view kSpace = " \t\r\n";
    const auto space = [&](std::size_t i) {
        return std::min(text.find_first_not_of(kSpace, i), text.size());
    };
    // One past the end of the value that starts at `i`.
    const auto valueEnd = [&](std::size_t i) -> std::size_t {
        if (text[i] == '"') return std::min(text.find('"', i + 1), text.size() - 1) + 1;
        if (text[i] != '{' && text[i] != '[') {
            return std::min(text.find_first_of(",}] \t\r\n", i), text.size());
        }
        std::size_t depth = 0;
        for (; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '"') {
                i = text.find('"', i + 1);
                if (i == std::string_view::npos) return text.size();
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return i + 1;
            }
        }
        return text.size();
    };
    std::optional<std::string_view> found;
    std::size_t i = space(at);
    if (i >= text.size() || text[i] != '{') return std::nullopt;
    for (i = space(i + 1); i < text.size() && text[i] != '}'; i = space(i + 1)) {
        if (text[i] == ',') i = space(i + 1);
        if (i >= text.size() || text[i] != '"') return std::nullopt;
        const std::size_t close = text.find('"', i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view key = text.substr(i + 1, close - i - 1);
        i = space(close + 1);  // at the colon
        if (i >= text.size()) return std::nullopt;
        i = space(i + 1);
        if (i >= text.size()) return std::nullopt;
        const std::size_t end = valueEnd(i);
        if (key == name) found = text.substr(i, end - i);
        i = end - 1;
    }
    return found;
}

}  // namespace

struct ReceiptScanner::Impl {
    explicit Impl(std::size_t maxNesting) : maxNesting(maxNesting) {}

    // True when the parser can take `text` (it is plain and not too long),
    // with room for it allocated and the depth limit set.
    bool takes(std::string_view text) {
        if (text.size() > kMaxScannedBytes || !plain(text)) return false;
        if (parser.capacity() >= text.size()) return true;
        // Room for the next few kilobytes too, so that receipts of about one
        // size share one allocation.
        const std::size_t room = (text.size() / 4096 + 1) * 4096;
        return parser.allocate(room, maxNesting) == simdjson::SUCCESS;
    }

    std::size_t maxNesting;
    simdjson::dom::parser parser{kMaxScannedBytes + 4096};
    std::string answer;  // an answer with the padding the parser reads
};

ReceiptScanner::ReceiptScanner(std::size_t maxNesting)
    : impl_(std::make_unique<Impl>(maxNesting)) {}

ReceiptScanner::~ReceiptScanner() = default;

std::optional<ReceiptScanner::Receipt> ReceiptScanner::scanReceipt(std::string_view text) {
    if (!impl_->takes(text)) return std::nullopt;
    simdjson::dom::object file;
    if (impl_->parser.parse(text.data(), text.size(), false).get_object().get(file)) {
        return std::nullopt;
    }
    auto first = file.begin();
    if (first == file.end()) return std::nullopt;
    const std::string_view printerId = first.key();
    simdjson::dom::element receipt;
    simdjson::dom::element content;
    simdjson::dom::element receiptId;
    // A name given twice keeps its last value.
    for (const simdjson::dom::key_value_pair field : file) {
        if (field.key == printerId) receipt = field.value;
    }
    simdjson::dom::object members;
    if (receipt.get_object().get(members)) return std::nullopt;
    bool haveContent = false;
    bool haveReceiptId = false;
    for (const simdjson::dom::key_value_pair field : members) {
        if (field.key == "content") {
            content = field.value;
            haveContent = true;
        } else if (field.key == "receipt_id") {
            receiptId = field.value;
            haveReceiptId = true;
        }
    }
    Receipt found;
    found.printerId = printerId;
    if (!haveContent || !haveReceiptId || content.get_string().get(found.content)) {
        return std::nullopt;
    }
    if (receiptId.is_number()) {
        // A number goes out as the file wrote it, which the parser's value
        // does not keep (1.5e3, -0): its text, found again in the file.
        const auto receipt = lastMember(text, 0, printerId);
        if (!receipt) return std::nullopt;
        const auto number =
            lastMember(text, static_cast<std::size_t>(receipt->data() - text.data()), "receipt_id");
        if (!number) return std::nullopt;
        found.receiptId = *number;
        found.receiptIdIsNumber = true;
        return found;
    }
    if (receiptId.get_string().get(found.receiptId)) return std::nullopt;
    return found;
}

bool ReceiptScanner::acceptsUpload(std::string_view body) {
    if (body.empty() || !impl_->takes(body)) return false;
    impl_->answer.assign(body);
    impl_->answer.append(kPadding, ' ');
    simdjson::dom::object answer;
    if (impl_->parser.parse(impl_->answer.data(), body.size(), false).get_object().get(answer)) {
        return false;
    }
    for (const simdjson::dom::key_value_pair field : answer) {
        if (field.key == "error") return false;
    }
    return true;
}

}  // namespace tallyra
