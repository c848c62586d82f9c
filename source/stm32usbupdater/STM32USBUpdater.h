#pragma once

#include "BuildKind.h"
#include "DFUIF.h"
#include "DfuSeCommand.h"
#include "ReleaseInfo.h"
#include "Updater.h"

#include <chrono>
#include <cstdint>

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;

// The updater for a Korvel in its STM32 system boot loader, over USB DFU 1.1 with the DfuSe
// extensions, through libusb-1.0. Constructed and destroyed on the message thread while the
// worker is not running; every other operation runs on the worker thread.
class STM32USBUpdater : public DFUIF, public Updater
{
public:
    static constexpr std::uint16_t korvelVendorId = 0x0483;
    static constexpr std::uint16_t korvelProductId = 0xDF11;
    static constexpr std::uint16_t maxBlockLength = 2048;

    // Every control transfer gives up after this long, so that a device that stops answering
    // fails the update instead of hanging it. The boot loader answers a status request only
    // once a page erase (20-40 ms) or a block write (~55 ms) is done; 5 s covers that with a
    // wide margin and matches dfu-util.
    static constexpr unsigned int transferTimeoutMs = 5000;

    // The longest the updater waits, in total, for one command or data block while the device
    // reports itself busy, and the longest single wait it grants a device's poll time-out.
    // Generous: one page takes tens of milliseconds.
    static constexpr int statusWaitLimitMs = 30000;

    // How many abort or clear-status requests bringing the device to idle sends before it gives
    // up on a device that accepts them and stays where it is. A boot loader needs one.
    static constexpr int maxIdleRequests = 5;

    STM32USBUpdater();
    ~STM32USBUpdater() override;

    STM32USBUpdater(const STM32USBUpdater&) = delete;
    STM32USBUpdater& operator=(const STM32USBUpdater&) = delete;

    // DFUIF
    int detach(std::uint16_t timeout) override;
    int download(const std::uint8_t* data, std::uint16_t length, std::uint16_t blockNumber) override;
    int upload(std::uint8_t* data, std::uint16_t length, std::uint16_t blockNumber) override;
    int getStatus() override;
    int clearStatus() override;
    int getState() override;
    int abort() override;

    // Updater
    bool isDeviceConnected() override;
    int pollDevice() override;
    int initialise(double& progress) override;
    int erase(double& progress) override;
    int program(double& progress) override;
    int finish(double& progress) override;
    int getMemoryDescriptors() override;

protected:
    // The one routine that sends a control transfer; every request goes through it. Virtual so
    // that tests can stand in for the device at the level of the transfer.
    virtual int controlRequest(int request, std::uint8_t* data, std::uint16_t length, std::uint16_t value);
    // Reads string descriptor `index` of the open device as ASCII into `text` (NUL-terminated,
    // at most capacity - 1 characters): the number of characters, or a negative libusb error
    // code. Virtual for the same reason as controlRequest: the layout string is the one thing
    // the update asks of the device besides the DFU requests.
    virtual int readStringDescriptor(std::uint8_t index, unsigned char* text, int capacity);
    int findDfuInterface(libusb_device* candidate);
    int openDevice();
    int setIdle();
    int parseMemoryDescriptors(const char* text);
    // 0 once the device has carried the command out; otherwise negative: a libusb error code,
    // or operationNotDone.
    int sendDfuSeCommand(const DfuSeCommand& command);
    // What sendDfuSeCommand and the wait after a data block return when a whole status reply
    // shows that the device has not done what it was sent: dfuERROR (it refused it: a protected
    // page, an address outside its flash), any other state than busy or done, or an error status.
    // No libusb error code.
    static constexpr int operationNotDone = -1000;
    // getStatus, where a reply shorter than a status record is a failure
    // (LIBUSB_ERROR_IO) rather than the count of the bytes that came.
    int getWholeStatus();
    // The last status record as log lines name it: "state 10 (dfuERROR), status 3 (errWRITE)".
    juce::String describeStatusRecord() const;
    int findMemDescIndex(std::uint32_t address) const;

    // Blocks the worker for a wait the device asked for; a stop request of the worker thread
    // (juce::Thread::stopThread) ends it at once. Virtual so that tests can see the waits.
    virtual void sleepFor(int milliseconds);

    using Clock = std::chrono::steady_clock;
    // The clock that the bound on a busy device's waits is measured with. Virtual so that tests
    // that take the waits on a clock of their own (sleepFor) measure the bound on that clock too.
    virtual Clock::time_point currentTime() const;

    // Whether the thread this runs on has been asked to stop: the program is quitting.
    static bool stopRequested();

    int initStage = 0;
    libusb_context* usbContext = nullptr;
    libusb_device* device = nullptr;
    libusb_device_handle* handle = nullptr;
    unsigned int transferTimeout = transferTimeoutMs;
    std::int8_t interfaceNumber = 0;
    std::int8_t altSetting = 0;
    std::uint8_t stringIndex = 0;
    std::uint8_t lastStatusString = 0;
    int statusWaitLimit = statusWaitLimitMs;
    // Where image byte n goes: this address plus n.
    std::uint32_t loadAddress = ReleaseInfo::firmwareLoadAddress;
    // Bringing the device to idle so far: the requests sent and the waits granted, in total.
    int idleRequestsSent = 0;
    int idleWaitGranted = 0;
    // Whether the last DFU_GETSTATUS brought a whole status record.
    bool statusReplyWhole = false;

    // Set in a test build: the stand-in firmware it carries must never reach a real Korvel, so
    // only a device that carries the emulator's marker (EmulationMarker) is opened.
    bool emulatedKorvelsOnly = BuildKind::testBuild;

private:
    void takeDevice(libusb_device* candidate);
    void dropDevice();
    static bool carriesEmulationMarker(libusb_device* candidate);
    bool hasUsableLayout() const;
    std::uint64_t imageAddress() const;
    int failWithoutSector(const char* stage, std::uint64_t address, const char* text);
    bool reportsBusy(int statusResult) const;
    bool reportsDone(int statusResult) const;
    int awaitDownloadDone(int firstStatusResult);
    int failOperation(const char* prefix, int result, const char* text);
    int checkImagePlacement();
    int idleWithStatusOK();
    int leaveStateTowardsIdle();
    int giveUpOnIdle();
    // The waiting for one command or data block while the device reports itself busy.
    struct BusyWait
    {
        Clock::time_point started;
        long long granted = 0; // milliseconds, in all
    };
    // The shortest wait between two status requests to a busy device.
    static constexpr int minimumStatusInterval = 1;
    // 0 to ask for the status again; LIBUSB_ERROR_TIMEOUT when the device has been busy too
    // long, LIBUSB_ERROR_INTERRUPTED when the worker was asked to stop meanwhile.
    int waitBeforeNextStatus(BusyWait& busy);
};
