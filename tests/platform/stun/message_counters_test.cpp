/*
 * Checks how MessageCounters sorts STUN traffic: first the mapping between a method and its slot,
 * then which cell of the method and result table an answered message lands in. The second test
 * builds messages with chosen attributes, passes each to countAnswer on new counters and reads the
 * table back through answers(). Success and error responses are counted, while requests and
 * indications leave the table at zero.
 */
#include <gtest/gtest.h>

#include "platform/stun/attrs/error_code.h"
#include "platform/stun/extension/result_code.h"
#include "platform/stun/message_counters.h"

namespace vela::stun::test {

TEST(MessageCounters, method_slots_cover_binding_the_extension_methods_and_the_rest)
{
    // Extension methods start at slot 1, so the slot is method - 0x50 + 1: 0x56 gives 7 and 0x5B
    // gives 12. 0x4F and 0x5C sit just outside that range.
    const struct
    {
        int method;
        std::size_t slot;
    } cases[] = {
        {kBindingMethod, 0},
        {0x50, 1},
        {0x56, 7},
        {0x5B, 12},
        {0x4F, MessageCounters::kOtherMethodSlot},
        {0x5C, MessageCounters::kOtherMethodSlot},
        {0xF0, MessageCounters::kOtherMethodSlot},
        {kMaxMethod, MessageCounters::kOtherMethodSlot},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.method);
        EXPECT_EQ(c.slot, MessageCounters::methodSlot(c.method));
        if (c.slot != MessageCounters::kOtherMethodSlot)
        {
            EXPECT_EQ(c.method, MessageCounters::methodOfSlot(c.slot));
        }
    }
    // Many methods share this slot, so it cannot be turned back into one.
    EXPECT_EQ(-1, MessageCounters::methodOfSlot(MessageCounters::kOtherMethodSlot));
}

TEST(MessageCounters, answers_count_by_method_and_result_and_other_messages_do_not)
{
    const auto message =
        [](MessageClass messageClass, int method, int resultCode, int errorCode)
        {
            Message result(Header(messageClass, method));
            if (resultCode >= 0)
                result.newAttribute<extension::attrs::ResultCode>(std::int32_t{resultCode});
            if (errorCode > 0)
                result.newAttribute<attrs::ErrorCode>(errorCode, "reason");
            return result;
        };
    // A result code in range wins over the error code (11 with 504 gives slot 11). Without one, a
    // success counts as 0, errors 400 and 420 as 4, and error 500 as other.
    const struct
    {
        const char* name;
        Message message;
        std::size_t resultSlot; //< kResultSlots: not counted
    } cases[] = {
        {"success with result ok", message(MessageClass::successResponse, 0x51, 0, 0), 0},
        {"error with its result", message(MessageClass::errorResponse, 0x56, 11, 504), 11},
        {"result out of range", message(MessageClass::errorResponse, 0x56, 99, 500), MessageCounters::kOtherResultSlot},
        {"negative result", message(MessageClass::errorResponse, 0x56, -1 - 0x7FFFFFFF, 500), MessageCounters::kOtherResultSlot},
        {"binding success", message(MessageClass::successResponse, kBindingMethod, -1, 0), 0},
        {"unknown method", message(MessageClass::errorResponse, 0x7F, -1, 400), 4},
        {"unknown attribute", message(MessageClass::errorResponse, 0x52, -1, 420), 4},
        {"error without a result", message(MessageClass::errorResponse, 0x52, -1, 500), MessageCounters::kOtherResultSlot},
        {"request", message(MessageClass::request, 0x51, 0, 0), MessageCounters::kResultSlots},
        {"indication", message(MessageClass::indication, 0xF0, -1, 0), MessageCounters::kResultSlots},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.name);
        MessageCounters counters;
        counters.countAnswer(c.message);
        const std::size_t methodSlot = MessageCounters::methodSlot(c.message.header.method);
        // Summing the whole table also catches a second count in a wrong cell.
        std::uint64_t total = 0;
        for (std::size_t m = 0; m < MessageCounters::kMethodSlots; ++m)
        {
            for (std::size_t r = 0; r < MessageCounters::kResultSlots; ++r)
                total += counters.answers(m, r);
        }
        // kResultSlots is one past the last index, so it serves as a marker and must not reach
        // answers().
        if (c.resultSlot == MessageCounters::kResultSlots)
        {
            EXPECT_EQ(0u, total);
            continue;
        }
        EXPECT_EQ(1u, counters.answers(methodSlot, c.resultSlot));
        EXPECT_EQ(1u, total);
    }
}

} // namespace vela::stun::test
