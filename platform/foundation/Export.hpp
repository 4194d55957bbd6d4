#pragma once

// Marks what libtamsor exports. The library is built with hidden visibility,
// so only classes, functions and constants carrying this mark are part of its
// interface; inside the static building blocks it changes nothing.
#if defined(__GNUC__)
#define TAMSOR_EXPORT __attribute__((visibility("default")))
#else
#define TAMSOR_EXPORT
#endif

// Keeps an implementation class nested in an exported one inside the library.
#if defined(__GNUC__)
#define TAMSOR_HIDDEN __attribute__((visibility("hidden")))
#else
#define TAMSOR_HIDDEN
#endif
