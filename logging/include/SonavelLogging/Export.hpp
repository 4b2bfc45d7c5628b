#pragma once
// Marks the types the shared library exports; the library is built with hidden visibility, so
// everything without this mark stays private to it.

#define SONAVEL_LOGGING_EXPORT __attribute__((visibility("default")))
