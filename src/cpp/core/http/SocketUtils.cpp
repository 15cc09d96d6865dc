/*
 * Decides whether an error means the peer connection ended, by the listed system codes or by an
 * end-of-file or no-such-file code, so callers can tell a dropped connection from other failures.
 */
#include <core/http/SocketUtils.hpp>

#include <boost/asio/error.hpp>

namespace quarvel {
namespace core {
namespace http {

bool isConnectionTerminatedError(const Error& error)
{
   const boost::system::error_code& code = error.code();
   // The numeric codes are checked only in the system category, where they carry the meanings
   // noted beside them.
   if (code.category() == boost::system::system_category())
   {
      switch (code.value())
      {
         case 110: // ETIMEDOUT
         case 104: // ECONNRESET
         case 9:   // EBADF
         case 32:  // EPIPE
            return true;
         default:
            break;
      }
   }
   return code == boost::asio::error::misc_errors::eof ||
          code == boost::system::errc::no_such_file_or_directory;
}

} // namespace http
} // namespace core
} // namespace quarvel
