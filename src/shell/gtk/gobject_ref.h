// Owning holders for GLib-style references: each drops the one reference it holds when it goes.
//
//   GRef<WebKitWebContext> context(webkit_web_context_new());     // g_object_unref at the end
//   GHeld<GBytes, g_bytes_unref> data(g_bytes_new(...));            // any other unref function
//
// WebKit and GTK objects may be released on the GTK thread only: a holder must not outlive the
// thread's work, nor be dropped on another thread (release() hands the reference on instead).
#pragma once

#include <glib-object.h>

#include <memory>

namespace velmor::shell {

template <auto Unref>
struct UnrefWith {
  template <class T>
  void operator()(T* p) const {
    Unref(p);
  }
};

template <class T, auto Unref>
using GHeld = std::unique_ptr<T, UnrefWith<Unref>>;

template <class T>
using GRef = GHeld<T, g_object_unref>;

}  // namespace velmor::shell
