#pragma once

#include <cstddef>

#include "platform/stun/message.h"
#include "platform/utils/metrics/metrics.h"

namespace vela::stun {

/**
 * What a STUN server has answered and what it could not read, for the metrics. Every slot is a
 * bounded enumeration: methods by slot (Binding, 0x50 to 0x5B, any other method), results by the
 * value of the mediator's ResultCode attribute (0 to 12, any other value). Increments are relaxed
 * atomic adds; any thread may count and read.
 */
class MessageCounters
{
public:
    /** Binding, then the methods from kFirstExtensionMethod on, then one slot for all others. */
    static constexpr int kFirstExtensionMethod = 0x50;
    static constexpr int kLastExtensionMethod = 0x5B;
    static constexpr std::size_t kMethodSlots = 2 + (kLastExtensionMethod - kFirstExtensionMethod + 1);
    static constexpr std::size_t kOtherMethodSlot = kMethodSlots - 1;

    /** Result codes 0 to kMaxResultCode, then one slot for any other value. */
    static constexpr int kMaxResultCode = 12;
    static constexpr std::size_t kResultSlots = kMaxResultCode + 2;
    static constexpr std::size_t kOtherResultSlot = kResultSlots - 1;

    enum class Transport { stream, udp };
    static constexpr std::size_t kTransportSlots = 2;

    /** The slot of a method; kOtherMethodSlot for methods without one of their own. */
    static std::size_t methodSlot(int method);
    /** The method of a slot; -1 for kOtherMethodSlot. */
    static int methodOfSlot(std::size_t slot);

    /**
     * Counts an answer (a success or error response; other messages are not answers). Its result
     * is its ResultCode attribute; without one, a success is result 0 (ok) and an error with
     * ERROR-CODE 400 or 420 result 4 (badRequest), the codes under which the dispatcher refuses
     * requests it cannot hand on; any other is "other".
     */
    void countAnswer(const Message& message);

    /** No slot: the message is not an answer. */
    static constexpr std::size_t kNotAnAnswer = static_cast<std::size_t>(-1);
    /** Where countAnswer() counts `message`; kNotAnAnswer for a message that is not an answer. */
    static std::size_t answerSlot(const Message& message);
    /** Counts an answer by the slot answerSlot() gave for it; kNotAnAnswer counts nothing. */
    void countAnswerInSlot(std::size_t slot)
    {
        if (slot != kNotAnAnswer)
            m_answers.add(slot);
    }

    /** A message that could not be parsed (dropped, or its stream closed). */
    void countParseError(Transport transport) { m_parseErrors.addFor(transport); }

    std::uint64_t answers(std::size_t methodSlot, std::size_t resultSlot) const
    {
        return m_answers.value(methodSlot * kResultSlots + resultSlot);
    }
    std::uint64_t parseErrors(Transport transport) const { return m_parseErrors.valueFor(transport); }

private:
    utils::metrics::CounterArray<kMethodSlots * kResultSlots> m_answers; //< [method][result]
    utils::metrics::CounterArray<kTransportSlots> m_parseErrors; //< by Transport
};

} // namespace vela::stun
