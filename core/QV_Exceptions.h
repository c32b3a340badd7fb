// Exception classes of the library's own code, named as they appear in "EXCEP: " lines.
#pragma once
#include <stdexcept>
#include <string>

class EQVException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A text that does not convert to a number or a date.
class EConvertError : public EQVException {
public:
    using EQVException::EQVException;
};
