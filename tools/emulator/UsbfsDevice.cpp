/*
 * Answers the usbdevfs ioctls of one plugged device: a umockdev signal enters through a static
 * callback, is dispatched under the device's own mutex and gets one completion. Control transfers,
 * submitted as URBs or made synchronously, meet in one routine that checks the interface claims,
 * asks the model and records the outcome. A URB's outcome is settled at submission but waits in a
 * list until its client reaps it, and the gate shows whether that list holds something ready.
 * Where both mutexes are needed, the device's is taken first and the model's second; keep that
 * order, or two threads can deadlock.
 */
#include "UsbfsDevice.h"

#include <umockdev.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <linux/usbdevice_fs.h>
#include <stdexcept>
#include <sys/ioctl.h>

namespace
{
// What a current kernel reports; REAP_AFTER_DISCONNECT lets libusb collect what completed
// before an unplug.
constexpr std::uint32_t capabilities =
    USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

// Follows the client pointer found at `offset` in `data` to `length` bytes behind it. The caller
// owns the returned reference and must unref it. A failure comes back as nullptr with the GError
// already freed, which the callers turn into EFAULT.
UMockdevIoctlData* resolve(UMockdevIoctlData* data, std::size_t offset, std::size_t length)
{
    GError* error = nullptr;
    UMockdevIoctlData* child = umockdev_ioctl_data_resolve(data, offset, length, &error);
    if (error != nullptr)
    {
        g_error_free(error);
        return nullptr;
    }
    return child;
}

// Completes the call as a failed system call: result -1 with `error` as a positive errno. A URB's
// own status field uses negative values instead.
void fail(UMockdevIoctlClient* client, int error)
{
    umockdev_ioctl_client_complete(client, -1, error);
}

void succeed(UMockdevIoctlClient* client, long result = 0)
{
    umockdev_ioctl_client_complete(client, result, 0);
}
} // namespace

// Only stores its arguments; no ioctl arrives until attach() has created the handler.
UsbfsDevice::UsbfsDevice(UsbDeviceModel& deviceModel, std::mutex& deviceMutex, int number, Hooks deviceHooks)
    : model(deviceModel), modelMutex(deviceMutex), deviceNumber(number), hooks(std::move(deviceHooks))
{
}

UsbfsDevice::~UsbfsDevice()
{
    // No new calls from umockdev's thread after this; taking the lock waits out one under way.
    if (handler != nullptr)
        g_signal_handlers_disconnect_by_data(handler, this);
    {
        // URBs and files hold GObject references that must be given back. The pointers in `claims`
        // are borrowed from `files`, so clearing that map is enough.
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& urb : urbs)
            forget(urb);
        urbs.clear();
        for (const auto& file : files)
            g_object_unref(file.first);
        files.clear();
        claims.clear();
    }
    // Last, because the signal handlers had to be disconnected from this object first. It is null
    // if attach() was never called.
    if (handler != nullptr)
        g_object_unref(handler);
}

void UsbfsDevice::attach(UMockdevTestbed* testbed, const std::string& deviceNode)
{
    handler = umockdev_ioctl_base_new();
    // Both signals are connected before the handler goes onto the node, so the first ioctl already
    // finds its callback. `this` is the user data, by which the destructor disconnects them again.
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(&UsbfsDevice::handleIoctl), this);
    g_signal_connect(handler, "client-vanished", G_CALLBACK(&UsbfsDevice::clientVanished), this);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed, deviceNode.c_str(), handler, &error))
    {
        // The text is copied into a string before the GError that owns it is freed. After the
        // throw, `handler` stays set and the destructor releases it.
        const std::string message = error != nullptr ? error->message : "unknown error";
        if (error != nullptr)
            g_error_free(error);
        throw std::runtime_error("cannot attach the usbfs handler to " + deviceNode + ": " + message);
    }
}

// Takes the mutex itself, so it must not be called from a hook that runs inside an ioctl: the
// mutex is not recursive. Queued URBs keep their references until the destructor.
void UsbfsDevice::disconnect()
{
    std::lock_guard<std::mutex> lock(mutex);
    gone = true;
    gate.hangUp();
}

// Needs `mutex` held and the model's mutex free.
void UsbfsDevice::leaveBus(bool resets)
{
    // At once, under the lock that every ioctl takes: the next request of any client fails with
    // ENODEV, however late the bus takes the device off (that happens on its own thread).
    gone = true;
    gate.hangUp();
    // The hook runs with `mutex` still held. It has to pass the removal on to another thread,
    // since calling disconnect() or destroying this object from here would wait for the lock its
    // own thread holds.
    if (hooks.leaveBus)
        hooks.leaveBus(resets);
}

int UsbfsDevice::handleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self)
{
    static_cast<UsbfsDevice*>(self)->dispatch(client);
    // TRUE tells umockdev that the request is dealt with, which also holds for unknown requests,
    // as dispatch() completes those with ENOTTY.
    return TRUE;
}

// Drops the client's URBs whether ready or still held. Its entries in `files` and `claims` stay:
// the file number must not be reused, and takeInterface() clears a stale claim when the interface
// is next wanted.
void UsbfsDevice::clientVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self)
{
    auto* device = static_cast<UsbfsDevice*>(self);
    std::lock_guard<std::mutex> lock(device->mutex);
    for (auto it = device->urbs.begin(); it != device->urbs.end();)
    {
        if (it->client == client)
        {
            device->forget(*it);
            it = device->urbs.erase(it);
        }
        else
            ++it;
    }
    // The erased URBs may have been the only ready ones, so the gate has to be worked out again.
    device->updateGate();
}

// The lock covers the whole call, so ioctls of different clients run one after another and the
// helpers below can use the lists without locking.
void UsbfsDevice::dispatch(UMockdevIoctlClient* client)
{
    std::lock_guard<std::mutex> lock(mutex);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    if (gone)
    {
        fail(client, ENODEV);
        return;
    }

    switch (request)
    {
    case USBDEVFS_SUBMITURB:
        submitUrb(client);
        break;
    case USBDEVFS_REAPURBNDELAY:
        reapUrb(client);
        break;
    case USBDEVFS_REAPURB:
        reapUrb(client);
        break; // libusb never blocks in REAPURB; answer as NDELAY
    case USBDEVFS_DISCARDURB:
        discardUrb(client);
        break;
    case USBDEVFS_CONTROL:
        synchronousControl(client);
        break;
    case USBDEVFS_GET_CAPABILITIES:
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_CONNECTINFO:
        interfaceCall(client, request);
        break;
    case USBDEVFS_RESET:
    {
        // Resets the model alone; claims and queued URBs are left as they are.
        std::lock_guard<std::mutex> modelLock(modelMutex);
        model.reset();
        succeed(client);
        break;
    }
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
        succeed(client);
        break;
    case USBDEVFS_GET_SPEED:
        // The speed is the ioctl's return value; nothing is written through the argument.
        succeed(client, 2);
        break; // USB_SPEED_FULL
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:
    case USBDEVFS_DISCONNECT_CLAIM:
        fail(client, ENODATA);
        break; // no kernel driver is bound
    default:
        fail(client, ENOTTY);
        break;
    }
}

// Handles the requests whose argument is one small fixed-size block: resolve it, let the model or
// the claim table act, write back what the request returns, then complete.
void UsbfsDevice::interfaceCall(UMockdevIoctlClient* client, unsigned long request)
{
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // The size must match the request, as it sets how much client memory is fetched: a structure
    // for SETINTERFACE and CONNECTINFO, one 32-bit number for the rest.
    const std::size_t length = request == USBDEVFS_SETINTERFACE  ? sizeof(usbdevfs_setinterface)
                               : request == USBDEVFS_CONNECTINFO ? sizeof(usbdevfs_connectinfo)
                                                                 : sizeof(std::uint32_t);
    UMockdevIoctlData* data = resolve(arg, 0, length);
    if (data == nullptr)
    {
        fail(client, EFAULT);
        return;
    }

    int error = 0;
    {
        std::lock_guard<std::mutex> modelLock(modelMutex);
        std::uint32_t value = 0;
        // Read for all requests alike, which is within bounds because the shortest block is four
        // bytes. Only the claim, release and configuration cases use it.
        std::memcpy(&value, data->data, sizeof value);
        switch (request)
        {
        case USBDEVFS_GET_CAPABILITIES:
            std::memcpy(data->data, &capabilities, sizeof capabilities);
            break;
        case USBDEVFS_CLAIMINTERFACE:
            error = claimInterface(client, static_cast<std::uint8_t>(value));
            break;
        case USBDEVFS_RELEASEINTERFACE:
            error = releaseInterface(client, static_cast<std::uint8_t>(value));
            break;
        case USBDEVFS_SETCONFIGURATION:
            error = model.setConfiguration(static_cast<std::uint8_t>(value));
            break;
        case USBDEVFS_SETINTERFACE:
        {
            usbdevfs_setinterface setting{};
            std::memcpy(&setting, data->data, sizeof setting);
            error = model.setInterface(static_cast<std::uint8_t>(setting.interface),
                                       static_cast<std::uint8_t>(setting.altsetting));
            break;
        }
        case USBDEVFS_CONNECTINFO:
        {
            usbdevfs_connectinfo info{};
            // The same number that the transfer records carry, so a client's view and the log can
            // be matched.
            info.devnum = static_cast<unsigned int>(deviceNumber);
            info.slow = 0;
            std::memcpy(data->data, &info, sizeof info);
            break;
        }
        default:
            break;
        }
    }
    g_object_unref(data);
    if (error != 0)
        fail(client, error);
    else
        succeed(client);
}

// These three with the model's mutex held, besides the device's own.
int UsbfsDevice::claimInterface(UMockdevIoctlClient* client, std::uint8_t interfaceNumber)
{
    // An explicit claim is logged whether it succeeds or not. A claim made on the way by a request
    // goes to takeInterface() directly and leaves no claim record.
    const int error = takeInterface(client, interfaceNumber);
    recordClaim(client, TransferRecord::Kind::claimInterface, interfaceNumber, error);
    return error;
}

// Returns 0 if the client holds the interface afterwards. Say file A holds interface 0: A asking
// again gets 0 without the model being asked; B asking gets EBUSY and A keeps it; once A is
// closed, its entry is erased and B can get the interface.
int UsbfsDevice::takeInterface(UMockdevIoctlClient* client, std::uint8_t interfaceNumber)
{
    auto holder = claims.find(interfaceNumber);
    // Closing a file releases its claims. umockdev (0.17) never raises its client-vanished
    // signal, but it closes the stream of a file that has been closed: such a holder holds
    // nothing. (Every holder is kept alive by the reference that fileOf takes.)
    if (holder != claims.end() && holder->second != client
        && !umockdev_ioctl_client_get_connected(holder->second))
    {
        claims.erase(holder);
        holder = claims.end();
    }
    int error = 0;
    if (holder == claims.end() || holder->second != client)
    {
        // The model is asked even when another file holds the interface, so its own error takes
        // precedence over EBUSY.
        error = model.claimInterface(interfaceNumber);
        // Held through another open file: the kernel's answer to a second program (or handle).
        if (error == 0 && holder != claims.end())
            error = EBUSY;
        if (error == 0)
            claims[interfaceNumber] = client;
    }
    return error;
}

// The kernel lets a class or standard request addressed to an interface through only for the
// file that holds the interface: for a file that has not claimed it, it claims it on the way
// (and logs that the program should have), and while another file holds it the request fails
// with EBUSY before the device sees anything. Vendor requests are not checked.
int UsbfsDevice::claimForRequest(UMockdevIoctlClient* client, const SetupPacket& setup)
{
    constexpr std::uint8_t typeMask = 0x60, vendorType = 0x40, recipientMask = 0x1F,
                           interfaceRecipient = 0x01;
    // With bmRequestType 0xA1 the recipient bits give 0x01 and the type bits 0x20, a class request
    // to an interface, so a claim is needed. 0xC1 has the type bits 0x40, vendor, and passes; 0x80
    // is addressed to the device and passes too.
    if ((setup.bmRequestType & recipientMask) != interfaceRecipient
        || (setup.bmRequestType & typeMask) == vendorType)
        return 0;
    // For an interface recipient the low byte of wIndex is the interface number.
    return takeInterface(client, static_cast<std::uint8_t>(setup.wIndex & 0xFF));
}

int UsbfsDevice::releaseInterface(UMockdevIoctlClient* client, std::uint8_t interfaceNumber)
{
    const auto holder = claims.find(interfaceNumber);
    int error = EINVAL; // not claimed through this file
    if (holder != claims.end() && holder->second == client)
    {
        // The claim goes before the model is asked, so an error from the model still leaves the
        // interface free for other files.
        claims.erase(holder);
        error = model.releaseInterface(interfaceNumber);
    }
    recordClaim(client, TransferRecord::Kind::releaseInterface, interfaceNumber, error);
    return error;
}

// Expects the model's mutex to be held, as the transfer hook promises. The interface number goes
// into wIndex, where a request to an interface carries it too.
void UsbfsDevice::recordClaim(UMockdevIoctlClient* client, TransferRecord::Kind kind,
                              std::uint8_t interfaceNumber, int error)
{
    TransferRecord record;
    record.kind = kind;
    record.device = deviceNumber;
    record.file = fileOf(client);
    record.wIndex = interfaceNumber;
    record.error = error;
    if (hooks.transfer)
        hooks.transfer(record);
}

// The reference keeps each file's client object, and so its address, for the device's life: a
// later file can never be taken for an earlier one.
int UsbfsDevice::fileOf(UMockdevIoctlClient* client)
{
    // The number is worked out before the insertion: the first file finds an empty map and gets 1,
    // the next gets 2. For a known file try_emplace changes nothing and the old number is
    // returned. Entries go only in the destructor, so no number is given twice.
    const auto [entry, added] = files.try_emplace(client, static_cast<int>(files.size()) + 1);
    if (added)
        g_object_ref(client);
    return entry->second;
}

TransferRecord UsbfsDevice::recordOf(UMockdevIoctlClient* client, const SetupPacket& setup)
{
    TransferRecord record;
    record.device = deviceNumber;
    record.file = fileOf(client);
    record.bmRequestType = setup.bmRequestType;
    record.bRequest = setup.bRequest;
    record.wValue = setup.wValue;
    record.wIndex = setup.wIndex;
    record.wLength = setup.wLength;
    return record;
}

void UsbfsDevice::recordRefusal(UMockdevIoctlClient* client, const SetupPacket& setup, int error)
{
    TransferRecord record = recordOf(client, setup);
    record.result = TransferRecord::Result::refused;
    record.error = error;
    if (hooks.transfer)
        hooks.transfer(record);
}

// Sets `refusal` to the errno of a request that never reaches the device (see claimForRequest);
// the reply is then to be ignored.
ControlReply UsbfsDevice::runControl(UMockdevIoctlClient* client, const SetupPacket& setup,
                                     const std::vector<std::uint8_t>& outData, int& refusal)
{
    // Both are declared outside the locked block because the hooks below need them after the
    // model's mutex is released.
    RequestKinds kinds;
    ControlReply reply;
    {
        // Claim check, model call and record share one lock, so the records come in the order in
        // which the model saw the requests.
        std::lock_guard<std::mutex> modelLock(modelMutex);
        refusal = claimForRequest(client, setup);
        if (refusal != 0)
        {
            recordRefusal(client, setup, refusal);
            return reply;
        }
        reply = model.control(setup, outData);
        kinds = model.requestKinds(setup, outData);

        TransferRecord record = recordOf(client, setup);
        record.note = reply.note;
        switch (reply.kind)
        {
        case ControlReply::Kind::data:
            record.result = TransferRecord::Result::ok;
            // The bytes that crossed the bus: the device's full answer for IN, before it is cut to
            // the client's buffer, or what the client sent for OUT.
            record.data = setup.isIn() ? reply.data : outData;
            break;
        case ControlReply::Kind::stall:
            record.result = TransferRecord::Result::stalled;
            if (!setup.isIn())
                record.data = outData;
            break;
        case ControlReply::Kind::noAnswer:
            record.result = TransferRecord::Result::noAnswer;
            break;
        case ControlReply::Kind::unplug:
            record.result = TransferRecord::Result::unplugged;
            break;
        }
        if (hooks.transfer)
            hooks.transfer(record);
    }
    // Called after the model's mutex is released, so a hook may lock it. A stall counts as an
    // answer; a transfer that never completes does not.
    if (hooks.requestAnswered && reply.kind != ControlReply::Kind::noAnswer
        && reply.kind != ControlReply::Kind::unplug)
        hooks.requestAnswered(kinds);
    // An unplug takes effect here, with the transfer in flight. A reply with leaveBusAfter is left
    // to the callers, which must deliver it first.
    if (reply.kind == ControlReply::Kind::unplug)
        leaveBus(reply.resetsAfter);
    return reply;
}

// Runs the transfer at once and queues the result. Success here means only that the URB was
// accepted; a stall, for instance, shows up when it is reaped.
void UsbfsDevice::submitUrb(UMockdevIoctlClient* client)
{
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // The client's URB pointer identifies the URB in DISCARDURB; read it before resolving,
    // which replaces it with a local copy.
    unsigned long long address = 0;
    std::memcpy(&address, arg->data, sizeof address);

    UMockdevIoctlData* urbData = resolve(arg, 0, sizeof(usbdevfs_urb));
    if (urbData == nullptr)
    {
        fail(client, EFAULT);
        return;
    }
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
    // The mask removes the direction bit, so 0x00 and 0x80 both mean endpoint 0, while 0x81 gives
    // 1 and is refused.
    if (urb->type != USBDEVFS_URB_TYPE_CONTROL || (urb->endpoint & 0x7F) != 0)
    {
        g_object_unref(urbData);
        fail(client, ENOENT); // the device has no other endpoint
        return;
    }
    // A control transfer is a setup packet and at most 65535 bytes.
    if (urb->buffer_length < 8 || urb->buffer_length > 8 + 65535)
    {
        g_object_unref(urbData);
        fail(client, EINVAL);
        return;
    }
    UMockdevIoctlData* buffer =
        resolve(urbData, offsetof(usbdevfs_urb, buffer), static_cast<std::size_t>(urb->buffer_length));
    if (buffer == nullptr)
    {
        g_object_unref(urbData);
        fail(client, EFAULT);
        return;
    }

    const SetupPacket setup = SetupPacket::fromBytes(buffer->data);
    // Cannot wrap, as lengths under 8 were refused above. A buffer of 72 bytes leaves room for 64;
    // an OUT request with wLength 100 then passes on 64 bytes, and an IN request none.
    const std::size_t room = static_cast<std::size_t>(urb->buffer_length) - 8;
    const std::size_t outLength = setup.isIn() ? 0 : std::min<std::size_t>(setup.wLength, room);
    const std::vector<std::uint8_t> outData(buffer->data + 8, buffer->data + 8 + outLength);

    int refusal = 0;
    const ControlReply reply = runControl(client, setup, outData, refusal);
    if (refusal != 0)
    {
        // A refused request is never queued, so both references are given back here and the
        // submission itself fails.
        g_object_unref(buffer);
        g_object_unref(urbData);
        fail(client, refusal);
        return;
    }

    Urb entry;
    entry.client = client;
    entry.address = address;
    // The entry takes over both references; from here forget() releases them.
    entry.urb = urbData;
    entry.buffer = buffer;
    entry.in = setup.isIn();
    entry.leaveBusAfter = reply.leaveBusAfter;
    entry.resetsAfter = reply.resetsAfter;
    switch (reply.kind)
    {
    case ControlReply::Kind::data:
        entry.ready = true;
        entry.inData = reply.data;
        // Keeps the copy at reap time inside the client's buffer: an 18-byte reply with room for 8
        // is cut to 8, and actualLength reports 8.
        if (entry.inData.size() > room)
            entry.inData.resize(room);
        entry.actualLength = static_cast<int>(setup.isIn() ? entry.inData.size() : outLength);
        break;
    case ControlReply::Kind::stall:
        entry.ready = true;
        entry.status = -EPIPE;
        break;
    case ControlReply::Kind::noAnswer:
    case ControlReply::Kind::unplug:
        break; // held until the client discards it or the device leaves
    }
    urbs.push_back(std::move(entry));
    succeed(client);
    updateGate();
}

// Hands over the client's earliest submitted URB that is ready. One still held does not block
// later ones, and URBs of other clients are passed over.
void UsbfsDevice::reapUrb(UMockdevIoctlClient* client)
{
    auto it = urbs.begin();
    while (it != urbs.end() && !(it->client == client && it->ready))
        ++it;
    if (it == urbs.end())
    {
        // Can also happen after a wake-up, as the gate is shared by all clients and may be ready
        // for another one's URB.
        fail(client, EAGAIN);
        updateGate();
        return;
    }

    // Results are written at reap time, as the kernel does.
    auto* urb = reinterpret_cast<usbdevfs_urb*>(it->urb->data);
    urb->status = it->status;
    urb->actual_length = it->actualLength;
    // The first 8 bytes of the buffer are the setup packet, so IN data starts after them.
    if (it->in && !it->inData.empty())
        std::memcpy(it->buffer->data + 8, it->inData.data(), it->inData.size());
    // The argument points at the client's URB pointer, which gets the reaped URB's address.
    UMockdevIoctlData* urbPointer = resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(void*));
    if (urbPointer == nullptr)
    {
        fail(client, EFAULT);
        return;
    }
    umockdev_ioctl_data_set_ptr(urbPointer, 0, it->urb);
    succeed(client);
    g_object_unref(urbPointer);

    // Copied out because erasing destroys the entry. The device leaves last, after the client has
    // received the result that announced it.
    const bool leave = it->leaveBusAfter;
    const bool resets = it->resetsAfter;
    forget(*it);
    urbs.erase(it);
    updateGate();
    if (leave)
        leaveBus(resets);
}

// Cancels a held URB by making it ready with -ENOENT, so the client still collects it through a
// reap. The argument is the URB's address itself; the client is compared as well, because two
// processes can use the same address.
void UsbfsDevice::discardUrb(UMockdevIoctlClient* client)
{
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    unsigned long long address = 0;
    std::memcpy(&address, arg->data, sizeof address);
    for (auto& urb : urbs)
    {
        if (urb.client == client && urb.address == address && !urb.ready)
        {
            urb.ready = true;
            urb.status = -ENOENT;
            urb.actualLength = 0;
            urb.inData.clear();
            // The reply was never delivered, so what was to follow its delivery must not happen
            // when the cancelled URB is reaped.
            urb.leaveBusAfter = false;
            urb.resetsAfter = false;
            succeed(client);
            updateGate();
            return;
        }
    }
    fail(client, EINVAL); // already completed, or unknown
}

// The same transfer without a queue: the outcome goes straight into the ioctl's result, and errors
// are positive errnos.
void UsbfsDevice::synchronousControl(UMockdevIoctlClient* client)
{
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    UMockdevIoctlData* transfer = resolve(arg, 0, sizeof(usbdevfs_ctrltransfer));
    if (transfer == nullptr)
    {
        fail(client, EFAULT);
        return;
    }
    usbdevfs_ctrltransfer control{};
    std::memcpy(&control, transfer->data, sizeof control);
    // Without a data stage there is no buffer to resolve, so nullptr is normal for wLength 0 and
    // an error only for a greater length.
    UMockdevIoctlData* buffer =
        control.wLength > 0 ? resolve(transfer, offsetof(usbdevfs_ctrltransfer, data), control.wLength)
                            : nullptr;
    if (control.wLength > 0 && buffer == nullptr)
    {
        g_object_unref(transfer);
        fail(client, EFAULT);
        return;
    }

    SetupPacket setup{control.bRequestType, control.bRequest, control.wValue, control.wIndex,
                      control.wLength};
    std::vector<std::uint8_t> outData;
    if (!setup.isIn() && buffer != nullptr)
        outData.assign(buffer->data, buffer->data + control.wLength);
    int refusal = 0;
    const ControlReply reply = runControl(client, setup, outData, refusal);
    if (refusal != 0)
    {
        if (buffer != nullptr)
            g_object_unref(buffer);
        g_object_unref(transfer);
        fail(client, refusal);
        return;
    }

    switch (reply.kind)
    {
    case ControlReply::Kind::data:
        if (setup.isIn() && !reply.data.empty())
            std::memcpy(buffer->data, reply.data.data(),
                        std::min<std::size_t>(reply.data.size(), control.wLength));
        succeed(client, static_cast<long>(setup.isIn() ? reply.data.size() : outData.size()));
        break;
    case ControlReply::Kind::stall:
        fail(client, EPIPE);
        break;
    case ControlReply::Kind::noAnswer:
        // Reported at once; the client's timeout value is not waited out.
        fail(client, ETIMEDOUT);
        break;
    case ControlReply::Kind::unplug:
        // runControl() has already taken the device off the bus by now.
        fail(client, ENODEV);
        break;
    }
    if (buffer != nullptr)
        g_object_unref(buffer);
    g_object_unref(transfer);
    // After the completion, so that the client gets its answer before further calls fail.
    if (reply.leaveBusAfter)
        leaveBus(reply.resetsAfter);
}

// Releases the client memory of a URB but leaves the entry in the list; the caller erases it. The
// pointers are nulled so that a second call does nothing.
void UsbfsDevice::forget(Urb& urb)
{
    if (urb.buffer != nullptr)
        g_object_unref(urb.buffer);
    if (urb.urb != nullptr)
        g_object_unref(urb.urb);
    urb.buffer = nullptr;
    urb.urb = nullptr;
}

// Works the state out afresh from the list instead of counting, so it must be called after a URB
// is added, completed or removed. Held URBs do not count: with one held and none ready, the gate
// is set to not ready.
void UsbfsDevice::updateGate()
{
    bool anyReady = false;
    for (const auto& urb : urbs)
        anyReady = anyReady || urb.ready;
    gate.setReady(anyReady);
}
