/*
 * Switches a queue's capture off, then saves the dictionary without its record. A failed
 * switch-off does not stop the save, so callers must look at both captureOff and saved.
 */
#include "ForgetPrinter.h"

#include "QueueProducer.h"
#include "TallyraManager.h"

namespace tallyra {

ForgetOutcome forgetPrinter(const json::Value& dictionary, const std::string& printerID,
                            const Installation& installation, json::Value* saved) {
    ForgetOutcome outcome;
    const producer::QueueResult capture = producer::QueueProducer::disableQueue(printerID);
    // A queue that is gone from the scheduler captures nothing any more.
    outcome.captureOff = capture.ok() || capture.outcome == producer::QueueOutcome::kNoSuchQueue;
    if (!outcome.captureOff) outcome.captureProblem = capture.error;

    // A dictionary that is not an object is replaced by an empty one, and that is what gets saved.
    json::Value without = dictionary.is_object() ? dictionary : json::Value::object();
    without.erase(printerID);
    Error failure;
    outcome.saved = app::TallyraManager::writeParam(without, installation, &failure);
    if (!outcome.saved) outcome.saveError = failure;
    if (saved) *saved = std::move(without);
    return outcome;
}

}  // namespace tallyra
