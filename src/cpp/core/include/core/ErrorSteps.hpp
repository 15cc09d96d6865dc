/*
 * ErrorSteps.hpp
 *
 * An ordered list of steps that each return an Error, run in order until the first error:
 *
 *    ExecBlock block;
 *    block.add(boost::bind(createDirectory, path))
 *         .add(boost::bind(writeFile, path, contents));
 *    Error error = block.execute();
 */

#ifndef QUARVEL_CORE_ERROR_STEPS_HPP
#define QUARVEL_CORE_ERROR_STEPS_HPP

#include <vector>

#include <boost/function.hpp>

#include <core/Error.hpp>

namespace quarvel {
namespace core {

class ExecBlock
{
public:
   typedef boost::function<Error()> Step;

   // Appends the step; returns the block so that calls chain.
   ExecBlock& add(const Step& step)
   {
      steps_.push_back(step);
      return *this;
   }

   // Runs the steps in order and returns the first error; the steps after it do not run. A step
   // that holds no function throws boost::bad_function_call. Running does not change the block.
   Error execute() const
   {
      for (const Step& step : steps_)
      {
         Error error = step();
         if (error)
            return error;
      }
      return Success();
   }

   Error operator()() const { return execute(); }

private:
   std::vector<Step> steps_;
};

}  // namespace core
}  // namespace quarvel

#endif  // QUARVEL_CORE_ERROR_STEPS_HPP
