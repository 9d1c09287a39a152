// ObjectDecoder: filling C++ variables from an object the way Go's json.Unmarshal fills a struct.
#include <limits>

#include "base/json/json.h"
#include "base/json/json_internal.h"

namespace zuvo::json {

namespace {

// Finish looks for this exact text in an error message to put the field name in. The messages
// built in decodeInt and mismatch must keep the same wording, or errors go out without the field
// name.
constexpr std::string_view kValueOfType = " into Go value of type ";

// Reads the number through the 64-bit accessor of matching signedness, then narrows it. *out is
// written only after every check has passed, so a failed decode leaves the variable as it was.
template <typename T>
Result<void> decodeInt(Value v, T* out, const char* type) {
  if (!v.IsNumber())
    return Failf(Code::kInvalid, "json: cannot unmarshal {} into Go value of type {}",
                 KindName(v.kind()), type);
  auto bad = [&] {
    return Failf(Code::kInvalid, "json: cannot unmarshal number {} into Go value of type {}",
                 v.NumberText(), type);
  };
  if constexpr (std::is_signed_v<T>) {
    auto n = v.AsInt64();
    // The range test must come before the cast, which would otherwise change the value silently:
    // 3000000000 fits int64_t but exceeds a 32-bit int's 2147483647, so it ends in bad().
    if (!n || *n < std::numeric_limits<T>::min() || *n > std::numeric_limits<T>::max()) {
      return bad();
    }
    *out = static_cast<T>(*n);
  } else {
    auto n = v.AsUint64();
    if (!n || *n > std::numeric_limits<T>::max()) return bad();
    *out = static_cast<T>(*n);
  }
  return {};
}

}  // namespace

tl::unexpected<Error> ObjectDecoder::mismatch(Value v, std::string_view want) {
  return Failf(Code::kInvalid, "json: cannot unmarshal {} into Go value of type {}",
               KindName(v.kind()), want);
}

Result<void> ObjectDecoder::DecodeInto(Value v, bool* out) {
  if (!v.IsBool()) return mismatch(v, "bool");
  *out = v.Bool();
  return {};
}

Result<void> ObjectDecoder::DecodeInto(Value v, std::string* out) {
  if (!v.IsString()) return mismatch(v, "string");
  out->assign(v.Str());
  return {};
}

Result<void> ObjectDecoder::DecodeInto(Value v, SharedText* out) {
  if (!v.IsString()) return mismatch(v, "string");
  *out = SharedText(std::string(v.Str()));
  return {};
}

Result<void> ObjectDecoder::DecodeInto(Value v, int* out) { return decodeInt(v, out, "int"); }
Result<void> ObjectDecoder::DecodeInto(Value v, int64_t* out) { return decodeInt(v, out, "int64"); }
Result<void> ObjectDecoder::DecodeInto(Value v, uint64_t* out) {
  return decodeInt(v, out, "uint64");
}
Result<void> ObjectDecoder::DecodeInto(Value v, uint32_t* out) {
  return decodeInt(v, out, "uint32");
}

Result<void> ObjectDecoder::DecodeInto(Value v, double* out) {
  if (!v.IsNumber()) return mismatch(v, "float64");
  ZUVO_ASSIGN_OR_RETURN(*out, v.AsDouble());
  return {};
}

// Takes a value of any kind. The copy is a handle into the document's nodes, so the document must
// outlive *out.
Result<void> ObjectDecoder::DecodeInto(Value v, Value* out) {
  *out = v;
  return {};
}

ObjectDecoder::ObjectDecoder(Value object, DecodeOptions options)
    : object_(object), options_(options) {}

// The name is copied, so the caller's view need not outlive the call. Whatever `decode` captures
// must stay alive until Finish has run.
ObjectDecoder& ObjectDecoder::Field(std::string_view name, DecodeFunc decode) {
  bindings_.push_back(Binding{std::string(name), std::move(decode), false, nullptr});
  return *this;
}

// Decodes members in document order and stops at the first failure, so fields filled before it
// keep their new values. A repeated member is decoded again, and the later one overwrites.
Result<void> ObjectDecoder::Finish() {
  if (object_.IsNull()) return {};
  if (!object_.IsObject()) return mismatch(object_, "object");
  for (auto [key, value] : object_.Members()) {
    Binding* bound = nullptr;
    // Exact names are tried over all bindings before any folded match, so a binding that differs
    // only in case cannot take a member that has its own.
    for (Binding& b : bindings_) {
      if (b.name == key) {
        bound = &b;
        break;
      }
    }
    if (!bound) {
      for (Binding& b : bindings_) {
        if (FoldEqual(b.name, key)) {
          bound = &b;
          break;
        }
      }
    }
    if (!bound) {
      if (options_.disallow_unknown) {
        std::string quoted;
        AppendQuoted(&quoted, key, false);
        return Fail(Code::kInvalid, "json: unknown field " + quoted);
      }
      continue;
    }
    if (value.IsNull() && !bound->wants_null) {
      if (bound->clear) bound->clear();
      continue;
    }
    auto r = bound->decode(value);
    if (!r) {
      // Name the field, as Go's error for a struct field does.
      Error e = r.error();
      // "into Go value of type int64" becomes "into Go struct field max_tokens of type int64".
      // With nested decoders the inner Finish has already replaced the phrase, so the outer one
      // finds nothing and the innermost field name stays.
      size_t at = e.message.find(kValueOfType);
      if (at != std::string::npos) {
        e.message.replace(at, kValueOfType.size(),
                          " into Go struct field " + bound->name + " of type ");
      }
      return Fail(std::move(e));
    }
  }
  return {};
}

}  // namespace zuvo::json
