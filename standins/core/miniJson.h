#pragma once

// A small JSON value with a strict parser and a compact writer. The stand-in core is loaded into a
// Qt program, so it keeps to the C++ standard library and never touches Qt's global state.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace standin {

class Json {
 public:
  enum class Type { Null, Bool, Number, String, Array, Object };
  using Array = std::vector<Json>;
  // Members keep their document order; lookups are linear, documents are small.
  using Object = std::vector<std::pair<std::string, Json>>;

  Json() = default;
  Json(std::nullptr_t) {}
  Json(bool b) : type_(Type::Bool), bool_(b) {}
  Json(double n) : type_(Type::Number), number_(n) {}
  Json(int n) : type_(Type::Number), number_(n) {}
  Json(int64_t n) : type_(Type::Number), number_(static_cast<double>(n)) {}
  Json(std::string s) : type_(Type::String), string_(std::move(s)) {}
  Json(const char* s) : type_(Type::String), string_(s) {}
  Json(Array a) : type_(Type::Array), array_(std::make_shared<Array>(std::move(a))) {}
  Json(Object o) : type_(Type::Object), object_(std::make_shared<Object>(std::move(o))) {}

  // Parses a whole document; on failure returns false and fills `error` with a short reason.
  static bool parse(const std::string& text, Json& out, std::string& error);

  Type type() const { return type_; }
  bool isNull() const { return type_ == Type::Null; }
  bool isBool() const { return type_ == Type::Bool; }
  bool isNumber() const { return type_ == Type::Number; }
  bool isString() const { return type_ == Type::String; }
  bool isArray() const { return type_ == Type::Array; }
  bool isObject() const { return type_ == Type::Object; }

  bool toBool(bool fallback = false) const { return isBool() ? bool_ : fallback; }
  double toNumber(double fallback = 0) const { return isNumber() ? number_ : fallback; }
  int64_t toInt(int64_t fallback = 0) const {
    return isNumber() ? static_cast<int64_t>(number_) : fallback;
  }
  const std::string& toString() const;  // empty text unless a string
  const Array& array() const;           // empty unless an array
  const Object& object() const;         // empty unless an object

  bool contains(const std::string& key) const;
  // The member `key` of an object, or a null value.
  const Json& operator[](const std::string& key) const;
  // Appends or replaces a member (turns a non-object into an object).
  void set(const std::string& key, Json value);
  void push(Json value);  // appends to an array (turns a non-array into an array)

  std::string dump() const;  // compact text

 private:
  Type type_ = Type::Null;
  bool bool_ = false;
  double number_ = 0;
  std::string string_;
  std::shared_ptr<Array> array_;
  std::shared_ptr<Object> object_;
};

std::string jsonQuote(const std::string& text);

}  // namespace standin
