// Class creation as a class statement does it (types.new_class): bases are
// resolved (__mro_entries__ of generic aliases), the metaclass prepares the
// namespace, __orig_bases__ keeps the subscripted bases so that the class
// gets its __parameters__ and can itself be subscripted.
#include "tessaly_runtime.hpp"

namespace tr {

// A null bases pointer becomes an empty string, from which create() builds an empty tuple of
// bases.
ClassDef::ClassDef(const char* name, const char* bases, const char* doc)
    : name_(name), bases_(bases ? bases : "") {
  if (doc) this->doc(doc);
}
ClassDef& ClassDef::doc(const char* text) {
  doc_ = text;
  has_doc_ = true;
  return *this;
}
ClassDef& ClassDef::attr(const char* name, const char* expr) {
  // Nothing is evaluated here; create() evaluates the text later with the module's namespace as
  // globals. Unlike a line in a class body, the expression therefore cannot name another member of
  // the class.
  members_.push_back(Member{Kind::Expr, name, expr, {}, Obj(), nullptr, nullptr, {}});
  return *this;
}
ClassDef& ClassDef::attr(const char* name, Obj value) {
  members_.push_back(Member{Kind::Value, name, {}, {}, std::move(value), nullptr, nullptr, {}});
  return *this;
}
ClassDef& ClassDef::annotate(const char* name, const char* text) {
  annotations_.emplace_back(name, text);
  return *this;
}
ClassDef& ClassDef::method(const char* name, const char* sig, Impl impl, Opts opts) {
  members_.push_back(Member{Kind::Method, name, sig, {}, Obj(), impl, nullptr, opts});
  return *this;
}
ClassDef& ClassDef::classmethod(const char* name, const char* sig, Impl impl, Opts opts) {
  members_.push_back(Member{Kind::ClassMethod, name, sig, {}, Obj(), impl, nullptr, opts});
  return *this;
}
ClassDef& ClassDef::staticmethod(const char* name, const char* sig, Impl impl, Opts opts) {
  members_.push_back(Member{Kind::StaticMethod, name, sig, {}, Obj(), impl, nullptr, opts});
  return *this;
}
ClassDef& ClassDef::property(const char* name, const char* get_sig, Impl get, const char* set_sig, Impl set,
                             Opts opts) {
  // The getter goes in impl and the setter in impl2; a null setter later leaves fset as None,
  // which makes the property read-only.
  members_.push_back(Member{Kind::Property, name, get_sig, set_sig ? set_sig : "", Obj(), get, set, opts});
  return *this;
}

Obj ClassDef::create(const Obj& module) {
  Obj types = import("types");
  // The trailing comma makes a tuple even of a single base: "Base" is evaluated as "(Base,)". The
  // names must already be bound in the module.
  Obj bases = bases_.empty() ? Obj::checked(PyTuple_New(0)) : eval(module, ("(" + bases_ + ",)").c_str());
  Obj resolved = types.attr("resolve_bases").call(bases);
  Obj prepared = types.attr("prepare_class").call(name_, resolved);
  Obj meta = prepared.item(0), ns = prepared.item(1);

  ns.setitem("__module__", module.attr("__name__"));
  ns.setitem("__qualname__", name_);
  if (has_doc_) ns.setitem("__doc__", doc_);
  // resolve_bases hands back the same tuple when it replaced nothing, so identity is the test. For
  // Generic[T] the resolved tuple holds Generic while __orig_bases__ keeps Generic[T].
  if (!resolved.is(bases)) ns.setitem("__orig_bases__", bases);
  if (!annotations_.empty()) {
    Obj ann = new_dict();
    // Annotations stay text, so they may name types that do not exist yet.
    for (auto& [n, t] : annotations_) ann.setitem(n, t);
    ns.setitem("__annotations__", ann);
  }
  Obj builtin_classmethod = builtin("classmethod"), builtin_staticmethod = builtin("staticmethod"),
      builtin_property = builtin("property");
  // Declaration order is kept, as in a class body; with an ordinary dict namespace a repeated name
  // replaces the earlier value.
  for (auto& m : members_) {
    std::string qual = name_ + "." + m.name;
    Obj value;
    switch (m.kind) {
      case Kind::Expr: value = eval(module, m.text.c_str()); break;
      case Kind::Value: value = m.value; break;
      case Kind::Method: value = function(module, qual.c_str(), m.text.c_str(), m.impl, m.opts); break;
      case Kind::ClassMethod:
        value = builtin_classmethod.call(function(module, qual.c_str(), m.text.c_str(), m.impl, m.opts));
        break;
      case Kind::StaticMethod:
        value = builtin_staticmethod.call(function(module, qual.c_str(), m.text.c_str(), m.impl, m.opts));
        break;
      case Kind::Property: {
        Obj fget = function(module, qual.c_str(), m.text.c_str(), m.impl, m.opts);
        Obj fset = none();
        if (m.impl2) {
          Opts so = m.opts;
          // property() takes its docstring from the getter, so the setter is built from a copy of
          // the options without one.
          so.doc = nullptr;
          fset = function(module, qual.c_str(), m.text2.c_str(), m.impl2, so);
        }
        value = builtin_property.call(fget, fset);
        break;
      }
    }
    ns.setitem(m.name, value);
  }
  // __set_name__ and __init_subclass__ hooks run inside this call, before the module has the class
  // under its name.
  Obj cls = meta.call(name_, resolved, ns);
  module.setattr(name_.c_str(), cls);
  return cls;
}

}  // namespace tr
