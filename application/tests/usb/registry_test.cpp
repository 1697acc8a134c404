#include "usb_support.h"

#include "platform/FMUSBRegistry.h"

TEST(USBHeadsetName, ModelsAndTails) {
    const struct {
        const char *product, *kind, *name;
    } cases[] = {
        {"RealWear Navigator 500 SN:1234567", "realwear", "RealWear Navigator"},
        {"HMT-1Z1_SN:99", "realwear", "RealWear HMT-1Z1"},
        {"hmt-1", "realwear", "RealWear HMT-1"},
        {"ARC 3", "realwear", "RealWear Arc 3"},
        {"T1100G SN:12", "realwear", "T1100G"},
        {"Blade 2-IDP", "vuzix", "Blade 2"},
        {"M400 SN:42", "vuzix", "M400"},
        // A name that would become empty keeps the product name as it was.
        {" SN:1", "vuzix", " SN:1"},
        {"-IDP", "vuzix", "-IDP"},
        // Only RealWear names are mapped to models.
        {"Navigator", "moziware", "Navigator"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FMDelegate::usbHeadsetName(c.product, c.kind), QString(c.name)) << c.product;
}

TEST_F(FMUSBTest, RegistryReadsDevicesInterfacesAndPortPower) {
    plug(1, "RealWear inc.", "Navigator 500", "RW1", {kAdbIf, kMtpIf});
    plug(2, "Vuzix", "Blade 2", "VZ2", {kAdbIf}, /*powered=*/false);
    plug(3, "Generic", "Hub", "", {{9, 0, 0}});

    const QList<FMUSBDevice> all = FMUSBDevices();
    ASSERT_EQ(all.size(), 3);
    EXPECT_EQ(all[0].vendor, "RealWear inc.");
    EXPECT_EQ(all[0].product, "Navigator 500");
    ASSERT_EQ(all[0].interfaces.size(), 2);
    EXPECT_TRUE(FMUSBIsAdbInterface(all[0].interfaces[0]));
    EXPECT_FALSE(FMUSBIsAdbInterface(all[0].interfaces[1]));
    EXPECT_FALSE(FMUSBPortUnpowered(all[0]));
    EXPECT_TRUE(FMUSBPortUnpowered(all[1]));
    EXPECT_TRUE(all[2].serial.isNull());

    EXPECT_TRUE(FMUSBOnBus("RW1"));
    EXPECT_FALSE(FMUSBOnBus("VZ2"));  // its port has no power
    EXPECT_FALSE(FMUSBOnBus("RW"));
    EXPECT_FALSE(FMUSBOnBus(""));
    // A device without a port link (a root hub) counts as powered.
    std::filesystem::remove(usbRoot + "/1-1/port");
    EXPECT_TRUE(FMUSBOnBus("RW1"));

    setenv("BM_USB_ROOT", (root + "/missing").c_str(), 1);
    EXPECT_TRUE(FMUSBDevices().isEmpty());
    EXPECT_FALSE(FMUSBOnBus("RW1"));
}
