/*
 * Turns an answer into one index of a flat counter table that holds a row of results for each
 * method slot. countAnswer() takes the index from answerSlot() and adds one there; a caller that
 * repeats the same kind of answer can keep the index and skip the attribute lookups.
 */
#include "message_counters.h"

#include "platform/stun/attrs/error_code.h"
#include "platform/stun/attrs/int_attribute.h"
#include "platform/stun/extension/result_code.h"

namespace vela::stun {

std::size_t MessageCounters::methodSlot(int method)
{
    if (method == kBindingMethod)
        return 0;
    // Slot 0 belongs to Binding, hence the 1: method 0x56 gets 1 + 6 = 7, and methodOfSlot(7)
    // gives 0x56 back.
    if (method >= kFirstExtensionMethod && method <= kLastExtensionMethod)
        return static_cast<std::size_t>(1 + method - kFirstExtensionMethod);
    return kOtherMethodSlot;
}

int MessageCounters::methodOfSlot(std::size_t slot)
{
    if (slot == 0)
        return kBindingMethod;
    if (slot < kOtherMethodSlot)
        return kFirstExtensionMethod + static_cast<int>(slot) - 1;
    return -1;
}

void MessageCounters::countAnswer(const Message& message)
{
    countAnswerInSlot(answerSlot(message));
}

std::size_t MessageCounters::answerSlot(const Message& message)
{
    const MessageClass messageClass = message.header.messageClass;
    if (messageClass != MessageClass::successResponse && messageClass != MessageClass::errorResponse)
        return kNotAnAnswer;

    std::size_t resultSlot = kOtherResultSlot;
    // A ResultCode decides alone: with a value out of range the result stays "other", whatever
    // ERROR-CODE says.
    if (const auto* resultCode = dynamic_cast<const attrs::IntAttribute*>(
        message.getAttribute(extension::attrs::ResultCode::kType)))
    {
        const std::int32_t value = resultCode->value();
        if (value >= 0 && value <= kMaxResultCode)
            resultSlot = static_cast<std::size_t>(value);
    }
    else if (messageClass == MessageClass::successResponse)
    {
        resultSlot = 0;
    }
    else if (const auto* error = message.getAttribute<attrs::ErrorCode>())
    {
        if (error->getCode() == attrs::ErrorCode::kBadRequest
            || error->getCode() == attrs::ErrorCode::kUnknownAttribute)
        {
            resultSlot = 4;
        }
    }

    // Row times row width plus column, as answers() reads it: method 0x56 with result 3 is 7 * 14
    // + 3 = 101.
    return methodSlot(message.header.method) * kResultSlots + resultSlot;
}

} // namespace vela::stun
