/*
 * JsonReaders.cpp
 *
 * Typed readers of object members.
 */

#include <core/json/JsonReaders.hpp>

#include <core/Log.hpp>

namespace quarvel {
namespace core {
namespace json {

namespace errors {

Error typeMismatch(const Value& value, Type expected, const ErrorLocation& location)
{
   Error error = jsonRpcError(ParamTypeMismatch, location);
   error.addProperty("description",
                     "expected '" + typeAsString(expected) + "'; got '" +
                        typeAsString(value.type()) + "'");
   return error;
}

Error paramMissing(const std::string& name, const ErrorLocation& location)
{
   Error error = jsonRpcError(ParamTypeMismatch, location);
   error.addProperty("description", "no such parameter '" + name + "'");
   return error;
}

}  // namespace errors

namespace {

// Where a reader was called, as the texts that an error location is made of: the location itself
// is made only for an error, so that a successful read allocates nothing for it.
struct ReaderLocation
{
   const char* function;
   const char* file;
   long line;

   ErrorLocation make() const { return ErrorLocation(function, file, line); }
};

#define READER_LOCATION \
   ReaderLocation { BOOST_CURRENT_FUNCTION, __FILE__, __LINE__ }

// How each target is read: the kind it accepts, the kind named in a mismatch, whether a mismatch
// is logged, and the conversion.
template <typename T>
struct Target;

template <>
struct Target<std::string>
{
   static bool accepts(const Value& value) { return value.isString(); }
   static std::string get(const Value& value) { return value.getString(); }
   static constexpr Type kReported = StringType;
   static constexpr bool kLogMismatch = false;
};

template <>
struct Target<int>
{
   static bool accepts(const Value& value) { return value.isInteger(); }
   static int get(const Value& value) { return value.getInt(); }
   static constexpr Type kReported = IntegerType;
   static constexpr bool kLogMismatch = false;
};

template <>
struct Target<std::int64_t>
{
   static bool accepts(const Value& value) { return value.isInteger(); }
   static std::int64_t get(const Value& value) { return value.getInt64(); }
   static constexpr Type kReported = IntegerType;
   static constexpr bool kLogMismatch = false;
};

template <>
struct Target<std::uint64_t>
{
   static bool accepts(const Value& value) { return value.isInteger(); }
   static std::uint64_t get(const Value& value) { return value.getUInt64(); }
   static constexpr Type kReported = NullType;
   static constexpr bool kLogMismatch = true;
};

template <>
struct Target<double>
{
   static bool accepts(const Value& value) { return value.isReal() || value.isInteger(); }
   static double get(const Value& value) { return value.getReal(); }
   static constexpr Type kReported = RealType;
   static constexpr bool kLogMismatch = false;
};

template <>
struct Target<bool>
{
   static bool accepts(const Value& value) { return value.isBool(); }
   static bool get(const Value& value) { return value.getBool(); }
   static constexpr Type kReported = BooleanType;
   static constexpr bool kLogMismatch = false;
};

template <>
struct Target<Object>
{
   static bool accepts(const Value& value) { return value.isObject(); }
   static const Object& get(const Value& value) { return value.getObject(); }
   static constexpr Type kReported = NullType;
   static constexpr bool kLogMismatch = true;
};

template <>
struct Target<Array>
{
   static bool accepts(const Value& value) { return value.isArray(); }
   static const Array& get(const Value& value) { return value.getArray(); }
   static constexpr Type kReported = NullType;
   static constexpr bool kLogMismatch = true;
};

// The readers in place: the member itself, not a copy of its tree.
template <>
struct Target<const Object*>
{
   static bool accepts(const Value& value) { return value.isObject(); }
   static const Object* get(const Value& value) { return &value.getObject(); }
   static constexpr Type kReported = NullType;
   static constexpr bool kLogMismatch = true;
};

template <>
struct Target<const Array*>
{
   static bool accepts(const Value& value) { return value.isArray(); }
   static const Array* get(const Value& value) { return &value.getArray(); }
   static constexpr Type kReported = NullType;
   static constexpr bool kLogMismatch = true;
};

const Object& emptyObject()
{
   static const Object s_empty;
   return s_empty;
}

const Array& emptyArray()
{
   static const Array s_empty;
   return s_empty;
}

template <typename T>
Error readMember(const Object& object,
                 const std::string& name,
                 T* value,
                 const ReaderLocation& location)
{
   Object::const_iterator it = object.find(name);
   if (it == object.end())
      return errors::paramMissing(name, location.make());

   const Value& member = it->second;
   if (!Target<T>::accepts(member))
   {
      if (Target<T>::kLogMismatch)
         log::logErrorMessage("Unexpected type", location.make());
      return errors::typeMismatch(member, Target<T>::kReported, location.make());
   }

   *value = Target<T>::get(member);
   return Success();
}

template <typename T>
Error readOptional(const Object& object,
                   const std::string& name,
                   const T& defaultValue,
                   T* value,
                   const ReaderLocation& location)
{
   Object::const_iterator it = object.find(name);
   if (it == object.end())
   {
      *value = defaultValue;
      return Success();
   }

   if (!Target<T>::accepts(it->second))
   {
      Error error = jsonRpcError(errors::ParamTypeMismatch, location.make());
      error.addProperty("description", "Invalid type for optional param " + name);
      return error;
   }

   *value = Target<T>::get(it->second);
   return Success();
}

}  // anonymous namespace

Error readObject(const Object& object, const std::string& name, std::string* value)
{
   return readMember(object, name, value, READER_LOCATION);
}

Error readObject(const Object& object, const std::string& name, int* value)
{
   return readMember(object, name, value, READER_LOCATION);
}

Error readObject(const Object& object, const std::string& name, std::int64_t* value)
{
   return readMember(object, name, value, READER_LOCATION);
}

Error readObject(const Object& object, const std::string& name, std::uint64_t* value)
{
   return readMember(object, name, value, READER_LOCATION);
}

Error readObject(const Object& object, const std::string& name, double* value)
{
   return readMember(object, name, value, READER_LOCATION);
}

Error readObject(const Object& object, const std::string& name, bool* value)
{
   return readMember(object, name, value, READER_LOCATION);
}

Error readObject(const Object& object, const std::string& name, Object* value)
{
   return readMember(object, name, value, READER_LOCATION);
}

Error readObject(const Object& object, const std::string& name, Array* value)
{
   return readMember(object, name, value, READER_LOCATION);
}

Error getOptionalParam(const Object& object,
                       const std::string& name,
                       const std::string& defaultValue,
                       std::string* value)
{
   return readOptional(object, name, defaultValue, value, READER_LOCATION);
}

Error getOptionalParam(const Object& object, const std::string& name, int defaultValue, int* value)
{
   return readOptional(object, name, defaultValue, value, READER_LOCATION);
}

Error getOptionalParam(const Object& object,
                       const std::string& name,
                       std::int64_t defaultValue,
                       std::int64_t* value)
{
   return readOptional(object, name, defaultValue, value, READER_LOCATION);
}

Error getOptionalParam(const Object& object,
                       const std::string& name,
                       std::uint64_t defaultValue,
                       std::uint64_t* value)
{
   return readOptional(object, name, defaultValue, value, READER_LOCATION);
}

Error getOptionalParam(const Object& object,
                       const std::string& name,
                       double defaultValue,
                       double* value)
{
   return readOptional(object, name, defaultValue, value, READER_LOCATION);
}

Error getOptionalParam(const Object& object,
                       const std::string& name,
                       bool defaultValue,
                       bool* value)
{
   return readOptional(object, name, defaultValue, value, READER_LOCATION);
}

Error getOptionalParam(const Object& object,
                       const std::string& name,
                       const Object& defaultValue,
                       Object* value)
{
   return readOptional(object, name, defaultValue, value, READER_LOCATION);
}

Error getOptionalParam(const Object& object,
                       const std::string& name,
                       const Array& defaultValue,
                       Array* value)
{
   return readOptional(object, name, defaultValue, value, READER_LOCATION);
}

Error readObject(const Object& object, const std::string& name, const Object** value)
{
   return readMember(object, name, value, READER_LOCATION);
}

Error readObject(const Object& object, const std::string& name, const Array** value)
{
   return readMember(object, name, value, READER_LOCATION);
}

Error getOptionalParam(const Object& object, const std::string& name, const Object** value)
{
   return readOptional(object, name, &emptyObject(), value, READER_LOCATION);
}

Error getOptionalParam(const Object& object, const std::string& name, const Array** value)
{
   return readOptional(object, name, &emptyArray(), value, READER_LOCATION);
}

}  // namespace json
}  // namespace core
}  // namespace quarvel

#undef READER_LOCATION
