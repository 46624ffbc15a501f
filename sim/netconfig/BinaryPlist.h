#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Binary property lists ("bplist00"), written as the system writes the files the simulated Mac
// holds in that form: dictionaries, strings, data, dates and booleans.
namespace ulvex::sim::plist {

struct Value {
    enum class Kind { boolean, string, data, date, dictionary };
    Kind kind = Kind::boolean;
    bool flag = false;
    double secondsSince2001 = 0;  // a date
    std::string bytes;            // a string (UTF-8) or data
    std::vector<std::string> keys;
    std::vector<Value> values;  // a dictionary's, beside its keys, in the order written
};

Value boolean(bool flag);
Value string(std::string text);
Value data(std::string bytes);
// A date from seconds since 1970.
Value date(double unixSeconds);
Value dictionary(std::vector<std::pair<std::string, Value>> entries);

std::string encodeBinary(const Value& top);

}  // namespace ulvex::sim::plist
