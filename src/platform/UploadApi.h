// The receipt upload of the service's device API, as ferryd sends it and the
// stand-in answers it: a POST of one JSON object to kUploadPath under the
// device API origin.
#pragma once

namespace tallyra::upload {

inline constexpr char kUploadPath[] = "/Service1.svc/UploadPngFile001";

// The members of the request body, in the order ferryd writes them: four
// from the queue's printer record, two from the receipt.
inline constexpr char kKey[] = "Key";                // the record's retailer_key
inline constexpr char kRetailerId[] = "RetailerId";  // the record's retailer_id
inline constexpr char kDeviceId[] = "DeviceId";      // the record's device_id
inline constexpr char kSession[] = "Session";        // the record's device_session
inline constexpr char kContent[] = "Content";        // the receipt's content
inline constexpr char kFileName[] = "FileName";      // the receipt's receipt_id

inline constexpr const char* kBodyMembers[] = {kKey,     kRetailerId, kDeviceId,
                                               kSession, kContent,    kFileName};

}  // namespace tallyra::upload
