# The source files that more than one build compiles, each list kept here alone: the updater's
# back end (the program's korvel_core, and the conversation fuzzer's own clang build in
# tests/fuzz), the emulated Korvel's device model (korvel_emulator_model, and the fuzzer) and the
# conversation harness (usb_unit_tests, and the fuzzer). Absolute paths, so that any directory
# can include this file.
set(korvel_repository "${CMAKE_CURRENT_LIST_DIR}/..")

# Everything an update needs below the window: the updater core and the STM32 DfuSe back end.
set(korvel_back_end_sources
  "${korvel_repository}/source/updater/DiagnosticLog.cpp"
  "${korvel_repository}/source/updater/Updater.cpp"
  "${korvel_repository}/source/dfuif/DFUStatusReply.cpp"
  "${korvel_repository}/source/stm32usbupdater/DfuSeCommand.cpp"
  "${korvel_repository}/source/stm32usbupdater/EmulationMarker.cpp"
  "${korvel_repository}/source/stm32usbupdater/ImagePlacement.cpp"
  "${korvel_repository}/source/stm32usbupdater/MemoryLayoutParser.cpp"
  "${korvel_repository}/source/stm32usbupdater/STM32USBUpdater.cpp"
  "${korvel_repository}/source/stm32usbupdater/STM32USBUpdaterDiscovery.cpp"
  "${korvel_repository}/source/stm32usbupdater/STM32USBUpdaterEraseProgram.cpp"
  "${korvel_repository}/source/stm32usbupdater/STM32USBUpdaterLayout.cpp"
  "${korvel_repository}/source/stm32usbupdater/STM32USBUpdaterRequests.cpp")

# The boot loader and its flash, without anything that puts them on a bus.
set(korvel_emulator_model_sources
  "${korvel_repository}/tools/emulator/DfuProtocol.cpp"
  "${korvel_repository}/tools/emulator/FlashMemory.cpp"
  "${korvel_repository}/tools/emulator/DescriptorSet.cpp"
  "${korvel_repository}/tools/emulator/Fault.cpp"
  "${korvel_repository}/tools/emulator/RequestCounter.cpp"
  "${korvel_repository}/tools/emulator/TransferRecord.cpp"
  "${korvel_repository}/tools/emulator/UsbDeviceModel.cpp"
  "${korvel_repository}/tools/emulator/DfuBootloader.cpp")

# The real updater against that model in process, and the properties of a correct update.
set(korvel_conversation_sources
  "${korvel_repository}/tests/conversation/CerrCapture.cpp"
  "${korvel_repository}/tests/conversation/ConversationScenario.cpp"
  "${korvel_repository}/tests/conversation/ModelledBootloader.cpp"
  "${korvel_repository}/tests/conversation/ModelledUpdater.cpp"
  "${korvel_repository}/tests/conversation/ConversationRun.cpp"
  "${korvel_repository}/tests/conversation/ConversationProperties.cpp")
