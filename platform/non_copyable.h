// Base of the classes that own a descriptor, a window or a folder: a copy would release the
// same thing twice, so none is allowed.
#pragma once

class CNonCopyable
{
public:
    CNonCopyable(const CNonCopyable&) = delete;
    CNonCopyable& operator=(const CNonCopyable&) = delete;

protected:
    CNonCopyable() = default;
    ~CNonCopyable() = default;
};
