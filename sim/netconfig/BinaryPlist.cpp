#include "netconfig/BinaryPlist.h"

#include <bit>

namespace ulvex::sim::plist {
namespace {

constexpr double unixSecondsAt2001 = 978307200;

void appendBigEndian(std::string& out, std::uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
        out += static_cast<char>((value >> shift) & 0xFF);
}

std::string integerObject(std::int64_t number) {
    std::string out;
    if (number < 0) {
        out += '\x13';
        appendBigEndian(out, static_cast<std::uint64_t>(number), 8);
    } else if (number <= 0xFF) {
        out += '\x10';
        appendBigEndian(out, static_cast<std::uint64_t>(number), 1);
    } else if (number <= 0xFFFF) {
        out += '\x11';
        appendBigEndian(out, static_cast<std::uint64_t>(number), 2);
    } else if (number <= 0xFFFFFFFFLL) {
        out += '\x12';
        appendBigEndian(out, static_cast<std::uint64_t>(number), 4);
    } else {
        out += '\x13';
        appendBigEndian(out, static_cast<std::uint64_t>(number), 8);
    }
    return out;
}

// A marker with its count: in the low nibble below 15, else 0xF and an integer object.
std::string header(unsigned marker, std::size_t count) {
    if (count < 15) return std::string(1, static_cast<char>(marker | count));
    return std::string(1, static_cast<char>(marker | 0x0F)) +
           integerObject(static_cast<std::int64_t>(count));
}

// UTF-8 to UTF-16 code units; a malformed sequence becomes U+FFFD.
std::vector<std::uint16_t> utf16(const std::string& text) {
    std::vector<std::uint16_t> units;
    for (std::size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        std::size_t length = byte < 0x80       ? 1
                             : byte >> 5 == 6  ? 2
                             : byte >> 4 == 14 ? 3
                             : byte >> 3 == 30 ? 4
                                               : 0;
        std::uint32_t point = 0xFFFD;
        if (length == 0 || i + length > text.size()) {
            length = 1;
        } else {
            point = length == 1 ? byte : byte & (0x7F >> length);
            for (std::size_t k = 1; k < length; ++k) {
                auto next = static_cast<unsigned char>(text[i + k]);
                if (next >> 6 != 2) {
                    point = 0xFFFD;
                    length = k;
                    break;
                }
                point = point << 6 | (next & 0x3F);
            }
        }
        i += length;
        if (point >= 0x10000) {
            point -= 0x10000;
            units.push_back(static_cast<std::uint16_t>(0xD800 | point >> 10));
            units.push_back(static_cast<std::uint16_t>(0xDC00 | (point & 0x3FF)));
        } else {
            units.push_back(static_cast<std::uint16_t>(point));
        }
    }
    return units;
}

std::string stringObject(const std::string& text) {
    bool ascii = true;
    for (char c : text)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return header(0x50, text.size()) + text;
    auto units = utf16(text);
    std::string out = header(0x60, units.size());
    for (auto unit : units)
        appendBigEndian(out, unit, 2);
    return out;
}

std::size_t objectCount(const Value& value) {
    std::size_t count = 1 + value.keys.size();
    for (const auto& item : value.values)
        count += objectCount(item);
    return count;
}

class Writer {
  public:
    explicit Writer(std::size_t count) : refSize_(count < 0x100 ? 1 : count < 0x10000 ? 2 : 4) {}

    std::size_t add(const Value& value) {
        std::size_t index = objects_.size();
        objects_.emplace_back();
        std::string body;
        switch (value.kind) {
            case Value::Kind::boolean:
                body = value.flag ? "\x09" : "\x08";
                break;
            case Value::Kind::integer:
                body = integerObject(value.number);
                break;
            case Value::Kind::string:
                body = stringObject(value.bytes);
                break;
            case Value::Kind::data:
                body = header(0x40, value.bytes.size()) + value.bytes;
                break;
            case Value::Kind::date:
                body = "\x33";
                appendBigEndian(body, std::bit_cast<std::uint64_t>(value.secondsSince2001), 8);
                break;
            case Value::Kind::dictionary: {
                std::vector<std::size_t> refs;
                for (const auto& key : value.keys)
                    refs.push_back(add(string(key)));
                for (const auto& item : value.values)
                    refs.push_back(add(item));
                body = header(0xD0, value.keys.size());
                for (auto ref : refs)
                    appendBigEndian(body, ref, refSize_);
                break;
            }
        }
        objects_[index] = std::move(body);
        return index;
    }

    std::string finish() const {
        std::string out = "bplist00";
        std::vector<std::size_t> offsets;
        for (const auto& object : objects_) {
            offsets.push_back(out.size());
            out += object;
        }
        std::size_t tableOffset = out.size();
        int offsetSize = tableOffset < 0x100 ? 1 : tableOffset < 0x10000 ? 2 : 4;
        for (auto offset : offsets)
            appendBigEndian(out, offset, offsetSize);
        out.append(6, '\0');  // unused, sort version
        out += static_cast<char>(offsetSize);
        out += static_cast<char>(refSize_);
        appendBigEndian(out, objects_.size(), 8);
        appendBigEndian(out, 0, 8);  // the top object
        appendBigEndian(out, tableOffset, 8);
        return out;
    }

  private:
    int refSize_;
    std::vector<std::string> objects_;
};

}  // namespace

Value boolean(bool flag) {
    Value value;
    value.kind = Value::Kind::boolean;
    value.flag = flag;
    return value;
}

Value integer(std::int64_t number) {
    Value value;
    value.kind = Value::Kind::integer;
    value.number = number;
    return value;
}

Value string(std::string text) {
    Value value;
    value.kind = Value::Kind::string;
    value.bytes = std::move(text);
    return value;
}

Value data(std::string bytes) {
    Value value;
    value.kind = Value::Kind::data;
    value.bytes = std::move(bytes);
    return value;
}

Value date(double unixSeconds) {
    Value value;
    value.kind = Value::Kind::date;
    value.secondsSince2001 = unixSeconds - unixSecondsAt2001;
    return value;
}

Value dictionary(std::vector<std::pair<std::string, Value>> entries) {
    Value value;
    value.kind = Value::Kind::dictionary;
    for (auto& [key, item] : entries) {
        value.keys.push_back(std::move(key));
        value.values.push_back(std::move(item));
    }
    return value;
}

std::string encodeBinary(const Value& top) {
    Writer writer(objectCount(top));
    writer.add(top);
    return writer.finish();
}

}  // namespace ulvex::sim::plist
