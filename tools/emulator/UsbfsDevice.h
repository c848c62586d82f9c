#pragma once

#include "PtyGate.h"
#include "TransferRecord.h"
#include "UsbDeviceModel.h"

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

// One plugging of a device model, seen through its usbfs node: answers the usbdevfs ioctls
// that libusb sends (URBs on endpoint 0, claim, set interface, ...) from umockdev's ioctl
// thread, and gates the node's readiness with a PtyGate. A new instance is made for every
// plugging; after disconnect() it answers ENODEV until the bus goes away.
//
// As the kernel's usbfs does, it keeps who has claimed which interface: a claim belongs to the
// open file of the node that made it, a claim of an interface that another open file holds fails
// with EBUSY, and closing a file releases what it held. A request addressed to an interface
// claims it as well, or fails with EBUSY while another file holds it.
class UsbfsDevice
{
public:
    struct Hooks
    {
        // Called with the model's mutex held, in the order the transfers arrive; also for each
        // claim and release of an interface (TransferRecord::Kind).
        std::function<void(const TransferRecord&)> transfer;
        // The kinds of request just answered (for plug triggers elsewhere on the bus).
        std::function<void(const RequestKinds&)> requestAnswered;
        // The device has left the bus by itself (unplug fault, leave request, reset): the bus
        // takes it off; with resets true it plugs it back a moment later. Called on umockdev's
        // thread once no request of any client can reach the device any more.
        std::function<void(bool resets)> leaveBus;
    };

    // The model and its mutex outlive this object; deviceNumber goes into transfer records.
    UsbfsDevice(UsbDeviceModel& model, std::mutex& modelMutex, int deviceNumber, Hooks hooks);
    ~UsbfsDevice();

    UsbfsDevice(const UsbfsDevice&) = delete;
    UsbfsDevice& operator=(const UsbfsDevice&) = delete;

    // The file the device node should point at.
    const std::string& gatePath() const { return gate.slavePath(); }

    // Puts the ioctl handler on the test bed's node (e.g. "/dev/bus/usb/001/005").
    void attach(UMockdevTestbed* testbed, const std::string& deviceNode);

    // The device has left the bus: waiting clients are woken with a hang-up, every further
    // ioctl fails with ENODEV.
    void disconnect();

private:
    struct Urb
    {
        UMockdevIoctlClient* client = nullptr;
        unsigned long long address = 0; // the client's pointer: the URB's identity
        UMockdevIoctlData* urb = nullptr;
        UMockdevIoctlData* buffer = nullptr;
        bool in = false;
        bool ready = false;
        int status = 0;
        std::vector<std::uint8_t> inData;
        int actualLength = 0;
        bool leaveBusAfter = false;
        bool resetsAfter = false;
    };

    static int handleIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);
    static void clientVanished(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);

    void dispatch(UMockdevIoctlClient* client);
    void submitUrb(UMockdevIoctlClient* client);
    void reapUrb(UMockdevIoctlClient* client);
    void discardUrb(UMockdevIoctlClient* client);
    void synchronousControl(UMockdevIoctlClient* client);
    void interfaceCall(UMockdevIoctlClient* client, unsigned long request);
    int claimInterface(UMockdevIoctlClient* client, std::uint8_t interfaceNumber);
    int takeInterface(UMockdevIoctlClient* client, std::uint8_t interfaceNumber);
    int claimForRequest(UMockdevIoctlClient* client, const SetupPacket& setup);
    // A record of the request from this client, before its outcome.
    TransferRecord recordOf(UMockdevIoctlClient* client, const SetupPacket& setup);
    void recordRefusal(UMockdevIoctlClient* client, const SetupPacket& setup, int error);
    int releaseInterface(UMockdevIoctlClient* client, std::uint8_t interfaceNumber);
    void recordClaim(UMockdevIoctlClient* client, TransferRecord::Kind kind, std::uint8_t interfaceNumber,
                     int error);
    int fileOf(UMockdevIoctlClient* client);
    ControlReply runControl(UMockdevIoctlClient* client, const SetupPacket& setup,
                            const std::vector<std::uint8_t>& outData, int& refusal);
    void forget(Urb& urb);
    void updateGate();
    void leaveBus(bool resets);

    UsbDeviceModel& model;
    std::mutex& modelMutex;
    int deviceNumber;
    Hooks hooks;
    PtyGate gate;
    UMockdevIoctlBase* handler = nullptr;

    std::mutex mutex; // guards everything below
    std::list<Urb> urbs;
    bool gone = false;
    // The open files that have reached the device (each with a reference), by the number their
    // records carry, and the file that holds each claimed interface.
    std::map<UMockdevIoctlClient*, int> files;
    std::map<std::uint8_t, UMockdevIoctlClient*> claims;
};
