// Protocol numbers of the module and the library's defaults.
#pragma once

#include <cstdint>

// USB identity of the module and its image endpoint.
inline constexpr std::uint16_t NQ_VENDOR_ID = 0x2B5E;
inline constexpr std::uint16_t NQ_PRODUCT_ID = 0x0011;
// Bit 7 set marks an IN endpoint in USB, so this is IN endpoint 1; the reader opens its bulk
// stream on this endpoint, and StopAcquisitionThread aborts this same pipe to cut the queued reads
// short.
inline constexpr std::uint8_t NQ_ENDPOINT_IN = 0x81;

// Default timeouts in milliseconds.
inline constexpr std::uint32_t DEFAULT_BULK_ENDPOINT_TIMEOUT = 100;
inline constexpr std::uint32_t DEFAULT_CONTROL_TRANSFER_TIMEOUT = 5000;

// Largest raw I2C payload; a payload has 1 to 64 bytes.
inline constexpr std::uint32_t NQ_MAX_VALID_LENGTH = 64;

// Reader-thread priorities.
inline constexpr std::int32_t NQ_THREAD_PRIORITY_NORMAL = 0;
// MapThreadPriority turns this value into the Higher level; a new record's ThreadPriority of 0 is
// NORMAL, which StartAcquisitionThread applies once the reader runs.
inline constexpr std::int32_t NQ_THREAD_PRIORITY_ABOVE_NORMAL = 1;
// Mapped to Highest. Any value other than these three is refused by SetAcquisitionThreadPriority
// with NQ_ERR_INVALID_THREAD_PRIORITY, and the stored priority stays as it was. On Linux the level
// is only recorded, not applied to the thread.
inline constexpr std::int32_t NQ_THREAD_PRIORITY_HIGH = 2;

// Vendor request numbers (bRequest).
inline constexpr std::uint8_t VR_GET_CUSTOM_FM = 0x00;
inline constexpr std::uint8_t VR_I2CSTAT = 0x01;
inline constexpr std::uint8_t VR_RWI2C = 0x02;
inline constexpr std::uint8_t VR_CAM_CFG1 = 0x03;
inline constexpr std::uint8_t VR_GET_PACKET_LENGTH = 0x04;
inline constexpr std::uint8_t VR_RWI2C_EXT = 0x05;
inline constexpr std::uint8_t VR_MUX = 0x06;
inline constexpr std::uint8_t VR_FLASH_LASTRETURNVALUE = 0xE0;
inline constexpr std::uint8_t VR_FLASH_CONNECT = 0xE1;
inline constexpr std::uint8_t VR_FLASH_DISCONNECT = 0xE2;
inline constexpr std::uint8_t VR_FLASH_FILE_SIZE = 0xE3;
inline constexpr std::uint8_t VR_FLASH_PAGE_SIZE = 0xE4;
inline constexpr std::uint8_t VR_FLASH_FACTORYIMAGE = 0xE5;
inline constexpr std::uint8_t VR_FLASH_NEXTBOOTIMAGE = 0xE6;
inline constexpr std::uint8_t VR_FLASH_ENDWRITEIMAGE = 0xE7;
inline constexpr std::uint8_t VR_FLASH_STARTIMAGEADD = 0xE8;
inline constexpr std::uint8_t VR_FLASH_STARTIMAGEREPLACE = 0xE9;
inline constexpr std::uint8_t VR_FLASH_WRITEIMAGEPAGE = 0xEA;
inline constexpr std::uint8_t VR_GETPS = 0xEB;
inline constexpr std::uint8_t VR_CPU_REBOOT = 0xFF;

// I2C status byte answered to VR_I2CSTAT.
inline constexpr std::uint8_t I2C_OK = 0;
// I2C_OK is 0, so every status byte that is not OK is nonzero.
inline constexpr std::uint8_t I2C_NACK = 1;
inline constexpr std::uint8_t I2C_ERROR = 2;
inline constexpr std::uint8_t I2C_UNKNOWN = 3;
inline constexpr std::uint8_t I2C_MUX_DISABLED = 4;

// Multiplexer channel codes carried by VR_MUX.
inline constexpr std::uint8_t MUX_CH0 = 4;
// The channel codes are 4 and 5, not 0 and 1. The value 4 is also I2C_MUX_DISABLED, but that is a
// status byte answered to VR_I2CSTAT, not a channel code.
inline constexpr std::uint8_t MUX_CH1 = 5;

// I2C address of the module's controller.
inline constexpr std::uint8_t LC_I2C_ADDR = 0xFE;

// Controller register numbers; multi-byte values travel big-endian.
inline constexpr std::uint8_t FPGA_SOFT_RESET = 0x00;
inline constexpr std::uint8_t FPGA_UPDATE = 0x01;
inline constexpr std::uint8_t FPGA_ACQUIRE = 0x02;
inline constexpr std::uint8_t FPGA_MODE_CONFIG = 0x03;
inline constexpr std::uint8_t FPGA_ST_HIGH = 0x04;
inline constexpr std::uint8_t FPGA_ST_LOW = 0x05;
inline constexpr std::uint8_t FPGA_LINES_PER_FRAME = 0x06;
inline constexpr std::uint8_t FPGA_QUAD_COUNT = 0x07;
inline constexpr std::uint8_t FPGA_SOFTWARE_TRIGGER = 0x08;
inline constexpr std::uint8_t FPGA_TRIGGER_DELAY = 0x09;
inline constexpr std::uint8_t FPGA_TRIGGER_WIDTH = 0x0A;
inline constexpr std::uint8_t FPGA_PIXEL_COUNT = 0x0B;
inline constexpr std::uint8_t FPGA_TICKS_BEFORE_DATA = 0x0C;
inline constexpr std::uint8_t FPGA_IF_CONFIG = 0x0D;
// These register numbers do not follow on from 0x0D; the numbering resumes at 0x20.
inline constexpr std::uint8_t FPGA_ADC_VREF = 0x20;
inline constexpr std::uint8_t FPGA_ADC_GAIN = 0x21;
inline constexpr std::uint8_t FPGA_ADC_OFFSET = 0x22;
inline constexpr std::uint8_t FPGA_GAIN_MULT = 0x23;
inline constexpr std::uint8_t FPGA_GAIN_DIV = 0x24;
inline constexpr std::uint8_t FPGA_DAC_OFFSET = 0x30;
inline constexpr std::uint8_t FPGA_STATUS = 0xEE;
inline constexpr std::uint8_t FPGA_COM_RESULT = 0xEF;
inline constexpr std::uint8_t FPGA_I2C_ADDR = 0xF0;
inline constexpr std::uint8_t FPGA_I2C_ADDR_SAVE = 0xF1;
inline constexpr std::uint8_t FPGA_STORE_SETTINGS = 0xF2;
inline constexpr std::uint8_t FPGA_RELOAD_SETTINGS = 0xF3;
inline constexpr std::uint8_t FPGA_RESET_SETTINGS = 0xF4;
inline constexpr std::uint8_t HW_SENSOR_ID = 0xFA;
inline constexpr std::uint8_t HW_SENSOR_VERSION = 0xFB;
inline constexpr std::uint8_t HW_CTRL_VERSION = 0xFC;
inline constexpr std::uint8_t MCU_VERSION = 0xFD;
// This has the same value as LC_I2C_ADDR. One is the controller's I2C address and the other a
// register number at that address, so the two do not clash.
inline constexpr std::uint8_t FPGA_VERSION = 0xFE;
// This shares 0xFF with VR_CPU_REBOOT only as a number: that one is a bRequest value, this one a
// controller register.
inline constexpr std::uint8_t FPGA_HW_RESET = 0xFF;
